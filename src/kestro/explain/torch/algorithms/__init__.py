"""PyTorch explanation algorithms."""
