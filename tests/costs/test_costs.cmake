# The slowest test cases, with about how many seconds each takes in the sanitizer build (a
# full run on 8 cores; a case that takes 8 s or more gets a line). CTest
# starts the costliest first when it has no timings of its own (a clean clone), so that no
# long test is left to run alone at the end of the suite; after a run, its own measured times
# take over. A renamed case loses its entry silently: keep the names in step.
# (Fuzz targets and benchmark runs carry their costs where they are defined.)
set(halvaran_test_costs
  "VaultCommands.SavesSentTogetherAreAppliedInTheOrderTheyArrived" 45
  "JumpChain.OpenSshToDropbearCarriesEveryByte" 40
  "SessionActorTest.BridgedDownloadsEndingWhileTheReaderLagsArriveWhole" 29
  "JumpChain.DropbearToOpenSshCarriesEveryByte" 25
  "SshdLogin.KeysOfEveryTypeAndForm" 24
  "JumpChain.TwoHopsCarryEveryByte" 23
  "JumpChain.OpenSshToOpenSshCarriesEveryByte" 22
  "ShellSessionTest.LargePasteIntoAnEchoingProgramDoesNotStall" 19
  "TransfersOverSshd.ManyFilesRoundTripWithExactCounts" 18
  "WgNetstack.AFarEndThatAnswersLateIsReached" 16
  "SessionLog.ConcurrentAppendsWriteWholeChunks" 14
  "MergeProperties.GeneratedPairsKeepEveryUncoveredIdOnceWithTheGreatestTime" 13
  "DevicesAtOnce.PushingToOneSftpFolderAtOnceLeavesOneWholeBlob" 11
  "TunnelSilentServer.StopReturnsWithinTheLimitWhileAnotherTunnelStarts" 11
  "ShellSessionTest.FileTransferConnectionReportsTheServersEnd" 11
  "VaultCommands.ASaveTooLargeToReadBackWritesNothing" 10
  "StoredDocument.AVaultSealedPastTheVaultFileBoundIsNotSent" 10
  "McpTransport.AHeaderNeverFinishedIsCut" 10
  "AuthOnActor.PasswordKeyAndAgent" 9
  "WgNetstack.NothingAnsweringIsATimeOutNotARefusal" 8
  "McpCommandSdk.AnApprovalLongerThanTheClientsTimeOutHoldsOnlyWithResetProgress" 8
)
list(LENGTH halvaran_test_costs n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET halvaran_test_costs ${i} name)
  list(GET halvaran_test_costs ${j} cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
