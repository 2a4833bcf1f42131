"""Explanations of models with the Darknet detection-row output."""
