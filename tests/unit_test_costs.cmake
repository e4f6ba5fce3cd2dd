# Included by ctest after the unit tests are discovered: the slowest unit tests
# (seconds measured four at once on a busy machine) start with the end-to-end
# tests instead of last. A name no longer there is ignored.
set_tests_properties("CramDecode.DamagedFilesFailCleanly" PROPERTIES COST 171)
set_tests_properties("SmithWaterman.ByteMatrixPastTwoGigabytes" PROPERTIES COST 101)
set_tests_properties("CramFile.WalksEverySamtoolsCram" PROPERTIES COST 78)
set_tests_properties("Corpora/CramDecodeCorpus.RecordsEqualSamtools/3" PROPERTIES COST 78)
set_tests_properties("CramFile.SamtoolsReadsBlocksWeCompress" PROPERTIES COST 38)
set_tests_properties("CramRange.RegionCountsEqualSamtoolsThroughCraiAndBai" PROPERTIES COST 37)
set_tests_properties("Corpora/CramDecodeCorpus.RecordsEqualSamtools/0" PROPERTIES COST 36)
set_tests_properties("MultinomialModel.IterationsAreCapped" PROPERTIES COST 35)
set_tests_properties("ChunkMerge.WritesCramJudgedBySamtools" PROPERTIES COST 34)
set_tests_properties("BamIndexTest.BuiltIndexAnswersLikeSamtools" PROPERTIES COST 30)
set_tests_properties("GVCFWriter.BlocksJoinAcrossShardBorders" PROPERTIES COST 26)
set_tests_properties("FAHandleTest.FetchMatchesSamtoolsOnLfAndCrlfFiles" PROPERTIES COST 26)
set_tests_properties("Corpora/CramDecodeCorpus.RecordsEqualSamtools/1" PROPERTIES COST 26)
set_tests_properties("Corpora/CramDecodeCorpus.RecordsEqualSamtools/2" PROPERTIES COST 25)
set_tests_properties("BamHandleTest.RegionsMatchSamtoolsOnHtslibFiles" PROPERTIES COST 24)
set_tests_properties("RegionReadCacheTest.WindowsOfTwoInputsEqualSamtoolsView" PROPERTIES COST 21)
