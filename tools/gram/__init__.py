"""The grammar resource of custom wake words, and the grapheme-to-phoneme model inside it.

    python3 -m tools.gram build out/gram.bin
    python3 -m tools.gram g2p-check WORD...

`build` trains the grapheme-to-phoneme model on the CMU pronouncing dictionary of Debian's
pocketsphinx-en-us (words held out of it are left out of the grammar too) and writes the grammar for the
sample acoustic model's states; docs/formats.md describes the format.
"""
