# The core's tests that run on any host: both the unit tests' host
# (exc_unit_tests) and the user-space library's host (kavu_tests) compile them.
set(EXC_ANY_HOST_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/test_clientdata.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_commandtable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_returnaddresstable.cpp)
