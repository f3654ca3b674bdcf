# The slowest test cases, with about how many seconds each takes in the sanitizer build. CTest
# starts the costliest first when it has no timings of its own (a clean clone), so that no
# long test is left to run alone at the end of the suite; after a run, its own measured times
# take over. A renamed case loses its entry silently: keep the names in step.
# (Fuzz targets and benchmark runs carry their costs where they are defined.)
set(halvaran_test_costs
  "VaultCommands.SavesSentTogetherAreAppliedInTheOrderTheyArrived" 95
  "ShellSessionTest.LargePasteIntoAnEchoingProgramDoesNotStall" 60
  "WgNetstack.DataBothWays" 50
  "SshdLogin.KeysOfEveryTypeAndForm" 45
  "WgTunnelTest.DataBothWaysThroughTheTunnel" 40
  "WgNetstack.AFarEndThatAnswersLateIsReached" 20
  "ShellSessionTest.FileTransferConnectionReportsTheServersEnd" 20
  "TunnelSilentServer.StopReturnsWithinTheLimitWhileAnotherTunnelStarts" 20
  "VaultCommands.PlainExportMatchesAnIndependentPrinterAndRoundTrips" 18
  "Container.PythonReaderOpensOursAndWeOpenItsContainers" 15
  "LockOut.FiveWrongPasswordsStartALockOut" 15
  "WgNetstack.NothingAnsweringIsATimeOutNotARefusal" 12
)
list(LENGTH halvaran_test_costs n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET halvaran_test_costs ${i} name)
  list(GET halvaran_test_costs ${j} cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
