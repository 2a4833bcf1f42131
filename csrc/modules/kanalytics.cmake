# Usage analytics client.
kestro_module(kestro.analytics.kanalytics
  ${CMAKE_CURRENT_LIST_DIR}/analytics/kanalytics.cpp)
