# The slowest test cases, with about how many seconds each takes in the sanitizer build. CTest
# starts the costliest first when it has no timings of its own (a clean clone), so that no
# long test is left to run alone at the end of the suite; after a run, its own measured times
# take over. A renamed case loses its entry silently: keep the names in step.
# (Fuzz targets and benchmark runs carry their costs where they are defined.)
set(halvaran_test_costs
  "VaultCommands.SavesSentTogetherAreAppliedInTheOrderTheyArrived" 65
  "SshdLogin.KeysOfEveryTypeAndForm" 53
  "MergeProperties.GeneratedPairsKeepEveryUncoveredIdOnceWithTheGreatestTime" 49
  "ShellSessionTest.LargePasteIntoAnEchoingProgramDoesNotStall" 32
  "FileOpsOverSshd.ALargeFolderIsCountedWholeAndTheNextFolderRefused" 18
  "WgNetstack.AFarEndThatAnswersLateIsReached" 17
  "ShellProgram.FixturePageDrivesTheBridgeWindowsAndEvents" 14
  "McpCommandSdk.AnApprovalLongerThanTheClientsTimeOutHoldsOnlyWithResetProgress" 12
  "TunnelSilentServer.StopReturnsWithinTheLimitWhileAnotherTunnelStarts" 12
  "AuthOnActor.PasswordKeyAndAgent" 12
  "ShellProgram.ExitEndsTheLoopWithItsCode" 11
  "ShellProgram.QuitAppEndsWithZeroWhileWindowsAreOpen" 11
  "ShellSessionTest.FileTransferConnectionReportsTheServersEnd" 11
  "WgRoute.SilentTunnelResolverHandsTheNameToTheSystemResolver" 10
)
list(LENGTH halvaran_test_costs n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET halvaran_test_costs ${i} name)
  list(GET halvaran_test_costs ${j} cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
