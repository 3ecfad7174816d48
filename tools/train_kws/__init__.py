"""Trainer of the keyword acoustic model: English phone states from the shipped fixed-point features."""
