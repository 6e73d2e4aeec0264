# The agent's end-to-end tests against wendrel.exe under Wine: the Linux e2e_tests binary of the
# build machine's build (WDL_HOST_E2E, which ./run test-windows builds and passes) starts the
# simulator on Linux and wendrel.exe through Wine, told so by the environment of each entry (see
# tests/e2e/agent_platform.h). The stand-ins the agent runs (powershell.exe, shutdown.exe) are
# built here, into a folder of their own that comes first on the agent's search path.
set(WDL_HOST_E2E "" CACHE FILEPATH "e2e_tests of the build machine's build, for the Windows runs")

set(WDL_E2E_FIXTURES ${CMAKE_BINARY_DIR}/e2e-fixtures)
foreach(standin powershell shutdown)
  add_executable(${standin}_standin ${CMAKE_SOURCE_DIR}/tests/fixtures/windows/${standin}.cc)
  set_target_properties(${standin}_standin PROPERTIES OUTPUT_NAME ${standin}
                        RUNTIME_OUTPUT_DIRECTORY ${WDL_E2E_FIXTURES})
  target_link_options(${standin}_standin PRIVATE -municode)
endforeach()
target_compile_definitions(powershell_standin PRIVATE WDL_SH_PATH="/bin/sh"
  WDL_RUN_UNIX_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/windows/run_unix_script.sh")
target_link_libraries(powershell_standin PRIVATE ws2_32)

set(WDL_E2E_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-e2e)
add_test(NAME windows_e2e_prefix
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/e2e_prefix.sh
                 ${CMAKE_CROSSCOMPILING_EMULATOR} ${WDL_E2E_PREFIX})
set_tests_properties(windows_e2e_prefix PROPERTIES FIXTURES_SETUP wine_e2e LABELS windows
                     TIMEOUT 300)
get_filename_component(wdl_wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
# Gone, its registry saved, before the run ends.
add_test(NAME windows_e2e_prefix_stop
         COMMAND sh -c "${wdl_wine_dir}/wineserver -k; ${wdl_wine_dir}/wineserver -w; true")
set_tests_properties(windows_e2e_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_e2e LABELS windows
                     ENVIRONMENT "WINEPREFIX=${WDL_E2E_PREFIX}")

# The tests run as wendrel.exe, by their gtest names. Not here, with the reason:
# - the command-line, start-up path, API client, audit log and proxy suites check details of the
#   Linux process (its argv, /proc, signals other than the ending one, file modes) or time the
#   agent's retries on the real clock, which Wine's start-up cost would only blur, and so does
#   AgentSelfDiscoveryTest.RefusedDeclarationIsRetriedAfterOneTwoAndFourSeconds;
# - AgentRunlistTest.InputsThatBecomeReadyRunOnTheNextCheck waits 20 s of real time by design;
# - UpgradeTest.NewProgramRunsInTheSameProcessAndConnectsAgain: the new program replaces the
#   Linux process in place (the Windows service's hand-over has a test of its own);
# - AgentMonitoringTest.ExecPluginValuesReachTheMetrovaHostThroughTheAgent: its plugin is a shell
#   program run for good under PowerShell, which the stand-in relays but cannot stop in the way
#   the monitoring stop expects;
set(WDL_WINDOWS_E2E_TESTS
  AgentSelfDiscoveryTest.FindsItselfAndDeclaresWithTheCloudsMachineId
  AgentSelfDiscoveryTest.SelfCheckGivesUpAfterThreeFailedLookups
  AgentCheckScriptTest.RunsOnceWithTheFixedOptionsAndIsRemovedAfterwards
  AgentCheckScriptTest.NorrSkipsIt
  AgentAuditSpoolTest.LinesPrintedBeforeASigkillReachTheEntryOnceAfterTheRestart
  AgentAuditSpoolTest.ASigkillWhileAnAppendAwaitsItsAnswerNeitherDoublesNorLosesText
  AgentAuditSpoolTest.AFullDiskHoldsUpNeitherTheScriptNorItsEntry
  AgentLifecycleTest.EmptyBootRunlistMakesTheInstanceOperationalOnceAcrossRestarts
  AgentLifecycleTest.DecommissionWithRebootRunsTheRunlistReportsAndShutsDown
  AgentLifecycleTest.PingAndStatisticsRequestsAreAnswered
  AgentLifecycleTest.MalformedAndRepeatedRequestsAreAnsweredAndTheAgentStaysUp
  AgentRunlistTest.TwoScrivletsRunInOrderAndTheInstanceBecomesOperational
  AgentRunlistTest.AFailingSecondScriptStrandsTheInstanceAndTheThirdNeverRuns
  AgentRunlistTest.SigtermDuringTheBootRunlistEndsTheScriptSavesBootingAndExitsZero
  AgentRunlistTest.ScriptsWithHolesStillEndAndTheRunlistCompletes
  AgentRunlistTest.AttachmentAndCookbookRecipeRunAndClimbingArchiveEntriesAreSkipped
  AgentMonitoringTest.SystemCollectorsReportWhatTheSystemAnswers
  UpgradeTest.RefusedNewProgramsChangeNothing
  UpgradeTest.FromAConsoleOnWindowsASuccessfulSelfCheckLeavesTheAgentRunning
  LocalInterfaceTest.SecretFileAndLocalApi
  LocalInterfaceTest.ProxyCarriesTheAgentsCredentialsOnly
  LocalInterfaceTest.SlowProxiedRequestsDoNotWaitForEachOther
  LocalRunTest.RunStreamsExactlyItsAuditEntrysText
  LocalRunTest.FailedScriptEndsTheStreamWithTheFailureLine
  LocalRunTest.RefusalsAndPlatformFailuresAreAnsweredAsText
  LocalRunTest.PlatformAnswerThatIsNotJsonIsAnswered500
  AgentRouterTest.SelfCheckSucceedsAgainstAHealthyRouter
  AgentRouterTest.SelfCheckFailsWhenTheRouterRefuses
  AgentRouterTest.PushedMessagesAreAcknowledgedAndDuplicatesDropped
  KeepAliveTest.ResurrectionEstablishesTheAgentAgain
  KeepAliveTest.FailedDeathNoticeIsRepeatedUntilTaken)
if(NOT WDL_HOST_E2E)
  add_test(NAME windows_e2e COMMAND sh -c
           "echo 'no e2e_tests of the build machine named (WDL_HOST_E2E; ./run test-windows sets it)'; exit 1")
  set_tests_properties(windows_e2e PROPERTIES LABELS windows)
  return()
endif()
foreach(name ${WDL_WINDOWS_E2E_TESTS})
  add_test(NAME windows_e2e.${name} COMMAND ${WDL_HOST_E2E} --gtest_filter=${name})
  # A name that matches no test would run nothing and pass: the one test must have passed.
  set_tests_properties(windows_e2e.${name} PROPERTIES LABELS windows FIXTURES_REQUIRED wine_e2e
    TIMEOUT 600 PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\." ENVIRONMENT
    "WDL_E2E_WINDOWS_AGENT=$<TARGET_FILE:wendrel>;WDL_E2E_WINE=${CMAKE_CROSSCOMPILING_EMULATOR};WDL_E2E_WINDOWS_FIXTURES=${WDL_E2E_FIXTURES};WINEPREFIX=${WDL_E2E_PREFIX}")
endforeach()
