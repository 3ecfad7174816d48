"""Trainer of the carried gender and age networks (8-bit ShuffleNet heads on 40 integer bands)."""
