# The slowest test cases, with about how many seconds each takes in the sanitizer build (a
# full run on 8 cores; a case that takes 8 s or more gets a line). CTest
# starts the costliest first when it has no timings of its own (a clean clone), so that no
# long test is left to run alone at the end of the suite; after a run, its own measured times
# take over. A renamed case loses its entry silently: keep the names in step.
# (Fuzz targets and benchmark runs carry their costs where they are defined.)
set(halvaran_test_costs
  "VaultCommands.SavesSentTogetherAreAppliedInTheOrderTheyArrived" 117
  "SftpOverSshd.TransfersAndConcurrentRequestsFromManyTasksOnOneSession" 51
  "ShellSessionTest.LargePasteIntoAnEchoingProgramDoesNotStall" 38
  "MergeProperties.GeneratedPairsKeepEveryUncoveredIdOnceWithTheGreatestTime" 26
  "SessionActorTest.BridgedDownloadsEndingWhileTheReaderLagsArriveWhole" 24
  "SshdLogin.KeysOfEveryTypeAndForm" 21
  "StrictServers.BackToBackCommandsThroughAJumpChainThatStartsAtDropbear" 21
  "S3rverPeer.SignedRequestsPassAndItsRefusalsComeBack" 20
  "DevicesAtOnce.PushingToOneSftpFolderAtOnceLeavesOneWholeBlob" 19
  "WgNetstack.AFarEndThatAnswersLateIsReached" 18
  "TunnelCommands.HundredsOfConnectionsAtOnceThroughALocalAndADynamicTunnel" 18
  "StrictServers.DropbearAnswersBackToBackCommands" 17
  "StrictServers.TwoHundredCommandsAndFiftyListingsAtOnceOnTenSessions" 17
  "Container.AnswerFormIsTheConvertedDocument" 17
  "Container.PythonReaderOpensOursAndWeOpenItsContainers" 12
  "SyncTransfer.AnEndlessBodyStopsAtTheCap" 12
  "TunnelSilentServer.StopReturnsWithinTheLimitWhileAnotherTunnelStarts" 12
  "ShellSessionTest.FileTransferConnectionReportsTheServersEnd" 12
  "WgNetstack.NothingAnsweringIsATimeOutNotARefusal" 12
  "StrictServers.OneSessionPerConnectionServesBackToBackCommands" 11
  "McpCommandSdk.AnApprovalLongerThanTheClientsTimeOutHoldsOnlyWithResetProgress" 11
  "AuthOnActor.PasswordKeyAndAgent" 11
  "McpTransport.AHeaderNeverFinishedIsCut" 11
  "SyncCommands.APullThatLandsAfterALockOrAPasswordChangeWritesNothing" 11
  "DevicesAtOnce.PushingToOneS3ObjectAtOnceLeavesOneWholeBlob" 11
  "FileOpsOverSshd.ALargeFolderIsCountedWholeAndTheNextFolderRefused" 11
  "LocalTunnel.DownloadsThatEndAtOnceReachASlowReaderWhole" 10
  "ShellProgram.FixturePageDrivesTheBridgeWindowsAndEvents" 10
  "LocalTunnel.StopClosesTheListenerWhileADownloadGoesOn" 9
  "StrictServers.TwoSessionsServeAShellACommandAndAListingStartedAtOnce" 9
  "SftpSync.RemotePathTable" 9
  "StatsCommands.PauseOfZeroIsOneSecondAndHugePausesDoNotWrap" 9
  "TransportSshd.KeyOfAnotherAlgorithmIsANewAlgorithmConflict" 9
  "ShellProgram.QuitAppEndsWithZeroWhileWindowsAreOpen" 9
  "LocalTunnelRekeying.EveryByteGoesBothWaysAcrossKeyExchanges" 8
  "WgNetstack.ACallerThatStopsReadingClosesTheWindow" 8
  "McpSdkPeer.ProgressKeepsASlowCallsTimeOutFromRunningOut" 8
)
list(LENGTH halvaran_test_costs n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET halvaran_test_costs ${i} name)
  list(GET halvaran_test_costs ${j} cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
