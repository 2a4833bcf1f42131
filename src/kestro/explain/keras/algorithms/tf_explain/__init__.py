"""Gradient, Grad-CAM and occlusion maps of tf-keras image classifiers."""
