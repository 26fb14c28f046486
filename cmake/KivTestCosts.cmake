# Seconds the longest GoogleTest suites (or tests of their own) took in a sanitizer build on two
# cores, for KivSuiteList.cmake: CTest starts the costliest tests first when it has no times of
# earlier runs, so that a long suite runs beside the short ones rather than last and alone. The
# figures need only keep their order roughly; a suite not listed costs its number of tests.
set(KIV_TEST_SECONDS
  DriveMountE2E 50
  DriveThroughExtension 34
  UpdateRoad 18
  ProgressFixture 16
  UiPeer.TheSearchWindowSearchesTheCloudPageByPage 16
  PromptTest 15
  KivAutoupdaterProcess 13
  Process 12
  HelperProcess 11
  UiPeerFTUX 11
  EnumeratorsWithEngine 10
  FetchContentsTest 10
  FpeSenderTest 10
  IWorkFileProtocolTest 10
  LaunchdTools 10
  NamePrefilter 9
  ProblemItemsPeer 9
  SyncPeerCloud 9
  UiPeer.SearchWindowShowsRecentItemsThumbnailsAndPreview 9
  UiPeer.TransfersWindowPollsWhileOpenShowsTheBatchAndStopsAnUpload 9
  UiPeerKext 9
  UiPeerQuitDialog 9
  FpeEngineIpcReceiverE2ETest 8
  FpeEngineIpcReceiverStructureE2ETest 8
  MarmoChannel 8
  AUPackageInstallerTest 7
  DriveFolderE2E 7
  EngineEnvironment 7
  MacPostureChecks 7
  PostinstallProcess 7
  UiPeerKnownFolders 7
  EngineIpcReceiverDetachTest 6
  ExtensionProcessServing 6
  FpeIpcReceiverE2ETest 6
  FpePeerIntegration 6
  SearchE2E 6
  UiPeer.FailedStartUpCallsEndKivUiWithTheirCodes 6
  UiPeerCleanup.TheOlderProductIsRemovedAndItsFolderCleanedThroughTheWindow 6
  UiPeerCleanup.WithoutTheOldSyncFolderTheLastWindowClosesItself 6
  UiPeerUpdate.TheQuitDialogsUpdatePathQuitsAndTheUpdaterInstalls 6
  AUXPCServiceProcess 5
  CacheTransactions 5
  ContentRoad 5
  FpeCacheCrash 5
  FpeDomainTest 5
  InstallerTest 5
  ItemCreatedEndToEndTest 5
  ItemModifiedDeletedTest 5
  PeerStreams 5
  XarTest 5
  DomainModelTest 5
  LinksWithPeers 5
  SyncSideRoads 5
  UiPeerPromptDialogs 5
  UiPeerSendLogs 5
  UiPeerTestHook 5
  UiPeer.StatusItemIconAndGearMenuFollowTheSyncApplication 5
  UiPeerUpdate.AnAnnouncedUpdateIsInstalledSilentlyWhenNothingIsCutOff 5
  UiPeerUpdate.AtLaunchTheSignedMenuBarAppHandsTheUpdateToTheUpdater 5
  GuiTest.StatusItemGearMenuUploadErrorPopoverAndAboutWindowAreDrawn 6
  GuiTest.SearchResultsAndTheirPreviewAreDrawn 5
)
