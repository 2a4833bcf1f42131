"""Attribution algorithms for tf-keras image classifiers."""
