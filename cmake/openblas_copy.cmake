# The private copy of the OpenBLAS archive that the programs link (see the
# top CMakeLists.txt): checked, renamed and given the BLAS layer's hooks.
#
# sdist_openblas_copy(<archive> <folder>) checks that the archive holds what
# the hooks take the place of, reads the size of the library's work buffer,
# makes the renamed copy in <folder> (again only when the archive, the list
# of what is renamed, or the hooks' source or the probe of the buffer size
# changed: the copy is keyed on all of them), and defines:
# - sdist_blasthreads: the BLAS layer (libsDist/dense/blasthreads.cpp), an
#   object library whose object goes into the copy, so that the library's
#   members and the hooks they call resolve within one archive;
# - sdist_openblas: the copy with the hooks, an imported static library;
# - SDIST_BLAS_LIBRARIES: what a form of the library links for BLAS: the
#   copy, the GNU Fortran runtime (only as needed) and libm.

# What sDist needs of the archive.
set(SDIST_OPENBLAS_NEEDS "the static archive of OpenBLAS 0.3 built with its own pthread thread server and the \
buffer allocator of memory.o that maps its buffers with mmap (Debian's libopenblas-pthread-dev, as in Debian 12: \
0.3.21)")

# What the copy renames: in every member, the callers' buffer allocator and
# malloc; in memory.o, its mmap, malloc and the thread count it reads at
# load. One list, which the copy is keyed on.
set(SDIST_OPENBLAS_RENAMED_ALL blas_memory_alloc=sdist_blas_buffer_take blas_memory_free=sdist_blas_buffer_give
    malloc=sdist_blas_malloc)
set(SDIST_OPENBLAS_RENAMED_MEMORY mmap=sdist_blas_mmap malloc=sdist_blas_malloc
    openblas_num_threads_env=sdist_blas_threads_at_load)

# The message for an archive that is missing or of another kind.
set(SDIST_OPENBLAS_ARCHIVE_HINT "Give its path with -DSDIST_OPENBLAS_ARCHIVE=/path/to/libopenblas.a: the static \
archive (.a) of OpenBLAS 0.3 built with its own pthread thread server (not OpenMP, not serial), as Debian's \
libopenblas-pthread-dev installs it (openblas-pthread/libopenblas.a).")

# Each of ARGN, "T name" (the member defines name), "U name" (it calls
# name) or "B name" (it holds the variable name), in the symbols of the
# member (nm_text, one "T name" a line).
function(sdist_openblas_check_member nm_text member)
  foreach(want ${ARGN})
    string(REGEX MATCH "(^|\n)${want}(\n|$)" found "${nm_text}")
    if(NOT found)
      string(REGEX REPLACE "^T " "a definition of " shown "${want}")
      string(REGEX REPLACE "^U " "a call of " shown "${shown}")
      string(REGEX REPLACE "^B " "the variable " shown "${shown}")
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN}: its member ${member} lacks "
                          "${shown}, where the BLAS layer's hooks take the library's calls (CMakeLists.txt). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}. ${SDIST_OPENBLAS_ARCHIVE_HINT}")
    endif()
  endforeach()
endfunction()

macro(sdist_openblas_copy archive folder)
  get_filename_component(_real "${archive}" REALPATH)
  set(SDIST_OPENBLAS_ARCHIVE_SHOWN "${archive}")
  if(NOT _real STREQUAL "${archive}")
    set(SDIST_OPENBLAS_ARCHIVE_SHOWN "${archive} (${_real})")
  endif()
  if(NOT EXISTS "${_real}" OR IS_DIRECTORY "${_real}")
    message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN} does not exist. "
                        "${SDIST_OPENBLAS_ARCHIVE_HINT}")
  endif()
  # The copy is made again when any of what it is made of changes: the
  # archive, the list of what is renamed, the hooks (the BLAS layer, a
  # member of the copy) and the probe that reads the buffer size.
  set(_hooks "${CMAKE_SOURCE_DIR}/libsDist/dense/blasthreads.cpp" "${CMAKE_SOURCE_DIR}/cmake/openblas_buffer.cpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_real}" ${_hooks})
  file(TIMESTAMP "${_real}" _stamp "%s" UTC)
  file(SIZE "${_real}" _size)
  set(_key "${_real} ${_stamp} ${_size} ${SDIST_OPENBLAS_RENAMED_ALL} ${SDIST_OPENBLAS_RENAMED_MEMORY}")
  foreach(_h ${_hooks})
    file(SHA256 "${_h}" _sum)
    string(APPEND _key " ${_sum}")
  endforeach()
  set(_renamed "${folder}/renamed.a")
  if(NOT _key STREQUAL SDIST_OPENBLAS_COPY_OF OR NOT EXISTS "${_renamed}")
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}/members")
    execute_process(COMMAND ${CMAKE_AR} x "${_real}" memory.o openblas_env.o blas_server.o
                    WORKING_DIRECTORY "${folder}/members" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN} cannot be read (${_err}). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}. ${SDIST_OPENBLAS_ARCHIVE_HINT}")
    endif()
    # "T name" for a definition, "U name" for a call, one a line.
    foreach(_m memory openblas_env blas_server)
      if(NOT EXISTS "${folder}/members/${_m}.o")
        message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN} has no member ${_m}.o. "
                            "sDist needs ${SDIST_OPENBLAS_NEEDS}. ${SDIST_OPENBLAS_ARCHIVE_HINT}")
      endif()
      execute_process(COMMAND ${CMAKE_NM} "${folder}/members/${_m}.o" OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
      string(REGEX REPLACE "(^|\n) *[0-9a-fA-F]* ([A-Za-z]) " "\\1\\2 " _nm_${_m} "${_nm}")
    endforeach()
    sdist_openblas_check_member("${_nm_memory}" memory.o "T blas_memory_alloc" "T blas_memory_free"
                                "U mmap" "U malloc" "U openblas_num_threads_env" "T openblas_get_num_threads"
                                "T get_num_procs" "B blas_num_threads")
    sdist_openblas_check_member("${_nm_openblas_env}" openblas_env.o "T openblas_num_threads_env"
                                "T openblas_goto_num_threads_env" "T openblas_omp_num_threads_env")
    sdist_openblas_check_member("${_nm_blas_server}" blas_server.o "U blas_memory_alloc" "U blas_memory_free"
                                "T blas_thread_init" "T blas_thread_shutdown_" "T openblas_set_num_threads")
    # The size of the library's work buffer, as its allocator maps it. The
    # probe is built without any sanitizer, whatever CMAKE_CXX_FLAGS holds:
    # its own mmap also takes the calls of a sanitizer's run time, and under
    # ThreadSanitizer the run time's start (its symbolizer maps memory)
    # enters the instrumented mmap before it can trace it: a fault.
    try_run(_run _compiled "${folder}/probe" "${CMAKE_SOURCE_DIR}/cmake/openblas_buffer.cpp"
            COMPILE_DEFINITIONS -fno-sanitize=all LINK_OPTIONS -fno-sanitize=all
            LINK_LIBRARIES "${_real}" ${SDIST_GFORTRAN} m pthread
            COMPILE_OUTPUT_VARIABLE _compile_out RUN_OUTPUT_VARIABLE _bytes)
    string(STRIP "${_bytes}" _bytes)
    if(NOT _compiled OR NOT _run EQUAL 0 OR NOT _bytes MATCHES "^[0-9]+$")
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN}: the size of its work buffer "
                          "could not be read (cmake/openblas_buffer.cpp: ${_run} ${_bytes} ${_compile_out}). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}. ${SDIST_OPENBLAS_ARCHIVE_HINT}")
    endif()
    # The callers of every member, then memory.o in its own form.
    set(_all)
    foreach(_r ${SDIST_OPENBLAS_RENAMED_ALL})
      list(APPEND _all --redefine-sym ${_r})
    endforeach()
    set(_memory)
    foreach(_r ${SDIST_OPENBLAS_RENAMED_MEMORY})
      list(APPEND _memory --redefine-sym ${_r})
    endforeach()
    execute_process(COMMAND ${CMAKE_OBJCOPY} ${_all} "${_real}" "${_renamed}.part"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_OBJCOPY} ${_memory} "${folder}/members/memory.o" "${folder}/members/memory.renamed.o"
                      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    endif()
    if(_rc EQUAL 0)
      file(RENAME "${folder}/members/memory.renamed.o" "${folder}/members/memory.o")
      execute_process(COMMAND ${CMAKE_AR} rs "${_renamed}.part" "${folder}/members/memory.o"
                      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "The private copy of the OpenBLAS archive could not be made in ${folder}: ${_err}")
    endif()
    file(RENAME "${_renamed}.part" "${_renamed}")
    set(SDIST_OPENBLAS_COPY_OF "${_key}" CACHE INTERNAL "The OpenBLAS archive the private copy was made of")
    set(SDIST_BLAS_BUFFER_BYTES "${_bytes}" CACHE INTERNAL "Bytes of a work buffer of the OpenBLAS library")
  endif()

  add_library(sdist_blasthreads OBJECT ${CMAKE_SOURCE_DIR}/libsDist/dense/blasthreads.cpp)
  target_include_directories(sdist_blasthreads PUBLIC ${CMAKE_SOURCE_DIR}/libsDist)
  target_compile_definitions(sdist_blasthreads PRIVATE SDIST_BLAS_BUFFER_BYTES=${SDIST_BLAS_BUFFER_BYTES})
  set(_copy "${folder}/libopenblas_sdist.a")
  add_custom_command(OUTPUT "${_copy}"
                     COMMAND ${CMAKE_COMMAND} -E copy "${_renamed}" "${_copy}.part"
                     COMMAND ${CMAKE_AR} rs "${_copy}.part" $<TARGET_OBJECTS:sdist_blasthreads>
                     COMMAND ${CMAKE_COMMAND} -E rename "${_copy}.part" "${_copy}"
                     DEPENDS "${_renamed}" $<TARGET_OBJECTS:sdist_blasthreads>
                     COMMENT "The OpenBLAS archive with the BLAS layer's hooks" VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(sdist_openblas_copy DEPENDS "${_copy}")
  add_library(sdist_openblas STATIC IMPORTED GLOBAL)
  set_target_properties(sdist_openblas PROPERTIES IMPORTED_LOCATION "${_copy}")
  add_dependencies(sdist_openblas sdist_openblas_copy)
  set(SDIST_BLAS_LIBRARIES sdist_openblas "-Wl,--push-state,--as-needed" ${SDIST_GFORTRAN} "-Wl,--pop-state" m)
endmacro()
