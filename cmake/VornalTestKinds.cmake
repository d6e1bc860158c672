# The kinds of test, as CTest labels: ctest -L road runs the road tests; scripts/test.sh --quick runs
# unit and road. A test may be of several kinds (a browser test on the desktop: desktop;browser); a
# folder of tests of one kind says so once (set_property(DIRECTORY PROPERTY LABELS desktop)).
#   unit     one part, or the package, on the headless backends
#   road     the package in a host against the sandbox, as a clinic runs it
#   desktop  real windows: Qt offscreen or a virtual X server
#   browser  a web engine or Chromium
#   windows  the Windows build, under Wine
#   fuzz     the fuzz targets on their seeds
# vornal_test_kind(KIND TEST...): these tests of the current folder, where registered, are of KIND.
function(vornal_test_kind kind)
  foreach(test IN LISTS ARGN)
    if(TEST ${test})
      set_property(TEST ${test} APPEND PROPERTY LABELS ${kind})
    endif()
  endforeach()
endfunction()
