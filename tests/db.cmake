# Throwaway MariaDB servers for the database tests: started once before the
# first test that needs them (fixture bvdb) and stopped after the last one,
# also when tests fail. The tests find them through
# ${CMAKE_BINARY_DIR}/testdb/servers.env.
add_test(NAME bvdb_start
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/dbservers.sh start ${CMAKE_BINARY_DIR}/testdb)
set_tests_properties(bvdb_start PROPERTIES FIXTURES_SETUP bvdb TIMEOUT 180 LABELS unit)
add_test(NAME bvdb_stop
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/dbservers.sh stop ${CMAKE_BINARY_DIR}/testdb)
set_tests_properties(bvdb_stop PROPERTIES FIXTURES_CLEANUP bvdb TIMEOUT 120 LABELS unit)
