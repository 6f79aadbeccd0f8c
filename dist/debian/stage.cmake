# Run by CPack on its staging folder before it makes the Debian packages
# (CPACK_PRE_BUILD_SCRIPTS): each package's /usr/share/doc/PACKAGE gets the
# copyright and the changelog, and the man pages are compressed, as Debian's
# policy asks. Source installs are left as they are.
foreach(entry IN LISTS CPACK_ENTTEC_PACKAGES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "stage.cmake: no staging folder for ${component}: ${root}")
  endif()
  set(doc "${root}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY "${CPACK_ENTTEC_SOURCE_DIR}/dist/debian/copyright" DESTINATION "${doc}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # A native package's changelog is changelog.gz; gzip -n keeps no time stamp.
  execute_process(COMMAND gzip -9nc "${CPACK_ENTTEC_SOURCE_DIR}/dist/debian/changelog"
    OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "stage.cmake: gzip failed for ${doc}/changelog.gz")
  endif()
  # What dh_strip does beyond CPack's strip: no .comment and .note sections
  # in the programs, no debugging sections in the static library.
  file(GLOB_RECURSE elves "${root}/usr/bin/*" "${root}/usr/lib/*.so" "${root}/usr/lib/*.a")
  foreach(f IN LISTS elves)
    if(f MATCHES "\\.a$")
      set(how --strip-debug --enable-deterministic-archives)
    else()
      set(how)
    endif()
    execute_process(COMMAND strip ${how} --remove-section=.comment --remove-section=.note "${f}"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "stage.cmake: strip failed for ${f}")
    endif()
  endforeach()
  file(GLOB pages "${root}/usr/share/man/man*/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "stage.cmake: gzip failed for ${page}")
      endif()
    endif()
  endforeach()
endforeach()
