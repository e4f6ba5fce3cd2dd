# Included by ctest once the unit tests are discovered (and before the tests
# CMakeLists.txt adds itself, which take their costs there): every unit test
# that test_costs.txt lists (its seconds in a cold 2-core CI run, measured by
# bench/test_costs.py) gets that cost, so ctest starts the slowest first and
# a two-core run does not end waiting on one of them. A name not defined
# here is ignored; a test the list does not know keeps the cost it has.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt _qv_cost_rows REGEX "^[0-9]+ ")
foreach(_qv_row IN LISTS _qv_cost_rows)
  string(REGEX MATCH "^([0-9]+) (.+)$" _qv_match "${_qv_row}")
  set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${CMAKE_MATCH_1})
endforeach()
