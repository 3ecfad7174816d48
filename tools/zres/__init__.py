"""Writers of the wake-up engine's resource files: filler, keyword and convolutional model resources.

    python3 -m tools.zres filler fillers.txt out/filler.bin
    python3 -m tools.zres keyword keywords.txt out/keyword.bin
    python3 -m tools.zres model --type MLP_RES_CNN_FIX_V2 --vars vars.npz --layers layers.txt out/model.bin
    python3 -m tools.zres package unpacked.bin out/model.bin
    python3 -m tools.zres inspect --kind model out/model.bin

docs/formats.md describes every format. Scrambled kinds (filler and model resources) are scrambled with the
resource password: the documented default unless --password-file names a file holding another one.
"""
