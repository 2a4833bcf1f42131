"""Explanations of image classifiers, and embedding views of data sets."""
