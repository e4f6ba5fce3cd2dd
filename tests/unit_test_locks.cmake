# Included by ctest after the unit tests are discovered: unit tests that share
# a fixed path with an end-to-end test never run beside it. The segmentation
# debug files always go to /tmp/tncnv_debug, where the unit test counts the
# new ones (and removes them) while TNcnv runs with --debug write theirs.
set_tests_properties("AllelicFractionTest.DebugSwitchPrintsTheSegmentation" PROPERTIES RESOURCE_LOCK tncnv_debug)
