# The carried network models, embedded into the front engine's network runtime at build time. Another
# folder of the same two files gives a library that carries those (the evaluation builds one with the
# pass-through models to measure beside).
set(QEL_CARRIED_DIR ${PROJECT_SOURCE_DIR}/resources/carried CACHE PATH "folder of mlp_aes.blob and mlp_pt6.blob")
target_compile_definitions(qel_front_nn PRIVATE QEL_CARRIED_DIR="${QEL_CARRIED_DIR}")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/nn/carried_models.cpp PROPERTIES
  OBJECT_DEPENDS "${QEL_CARRIED_DIR}/mlp_aes.blob;${QEL_CARRIED_DIR}/mlp_pt6.blob")
