import os

# tf.keras must be Keras 2 (tf-keras); this has to be set before TensorFlow
# first touches tf.keras, in this process and in every child it starts.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
