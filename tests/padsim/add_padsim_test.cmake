# Every test here runs under PADFLASH_PRIVATE_ENV (tests/private_env.sh): a
# home and XDG folders of its own in its directory, which is also its runtime
# folder, so that it writes nothing into the home of whoever runs the suite
# and tests running side by side (ctest -j) never meet at the per-user run
# lock.

# add_padsim_test(NAME TARGET FILTER [PADSIM OPTIONS...]): one CTest that runs
# the gtest binary TARGET, restricted to FILTER, as the child of a fresh padsim
# with a fresh flash file and request log in its own directory, named to the
# child by PADSIM_TEST_DIR.
function(add_padsim_test name target filter)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/runs/${name})
  add_test(NAME ${name}
    COMMAND sh -c [[d=$0; e=$1; p=$2; shift 2; rm -rf "$d" && mkdir -p "$d" && PADSIM_TEST_DIR="$d" exec "$e" "$d" "$p" --flash "$d/flash.bin" --log "$d/requests.log" "$@"]]
            ${dir} ${PADFLASH_PRIVATE_ENV} $<TARGET_FILE:padsim> ${ARGN} -- $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

# add_padsim_qtest(NAME TARGET FUNCTION [PADSIM OPTIONS...]): the same for a
# Qt Test program, restricted to one test function, offscreen.
function(add_padsim_qtest name target function)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/runs/${name})
  add_test(NAME ${name}
    COMMAND sh -c [[d=$0; e=$1; p=$2; shift 2; rm -rf "$d" && mkdir -p "$d" && PADSIM_TEST_DIR="$d" QT_QPA_PLATFORM=offscreen exec "$e" "$d" "$p" --flash "$d/flash.bin" --log "$d/requests.log" "$@"]]
            ${dir} ${PADFLASH_PRIVATE_ENV} $<TARGET_FILE:padsim> ${ARGN} -- $<TARGET_FILE:${target}> ${function})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

# add_padsim_pads_test(NAME TARGET FILTER PADS [PADSIM OPTIONS...]): the same
# with PADS pads behind a hub, their flash files in the folder "pads" of the
# test's directory (one PORT.bin each).
function(add_padsim_pads_test name target filter pads)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/runs/${name})
  add_test(NAME ${name}
    COMMAND sh -c [[d=$0; e=$1; p=$2; n=$3; shift 3; rm -rf "$d" && mkdir -p "$d" && PADSIM_TEST_DIR="$d" exec "$e" "$d" "$p" --pads "$n" --flash "$d/pads" --log "$d/requests.log" --control "$d/control" "$@"]]
            ${dir} ${PADFLASH_PRIVATE_ENV} $<TARGET_FILE:padsim> ${pads} ${ARGN} -- $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
