"""Tools that make the models and resources, run the library and measure it."""
