# The bridges between the guest and the desktop, part of the display app's
# core: the pointer socket and what comes over it, notifications over the
# session bus, the desk camera and screen capture from the X server, file
# picks and links, the language watch and the test drivers.
find_package(Qt6 REQUIRED COMPONENTS DBus)
pkg_check_modules(XCB_CAPTURE REQUIRED IMPORTED_TARGET xcb-shm xcb-composite xcb-render)
target_sources(tarvel_display_core PRIVATE
  bridges/CapturePicker.cpp bridges/ClickFile.cpp bridges/DeskCapture.cpp bridges/DeskGeometry.cpp
  bridges/FrameClock.cpp bridges/FrameFile.cpp bridges/HostCapture.cpp bridges/HostPick.cpp
  bridges/LanguageWatch.cpp bridges/Notifier.cpp bridges/PickFiles.cpp
  bridges/PickTypes.cpp bridges/PointerSocket.cpp bridges/SessionNotes.cpp bridges/ShareItem.cpp
  bridges/ShareList.cpp bridges/ShareSheet.cpp bridges/TestDrivers.cpp bridges/Text64.cpp
  bridges/XGrabber.cpp bridges/XWindowList.cpp bridges/bridges.cpp bridges/test_hooks.cpp)
target_link_libraries(tarvel_display_core PUBLIC Qt6::DBus PkgConfig::XCB_CAPTURE)
