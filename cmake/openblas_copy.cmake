# The private copy of the OpenBLAS archive that the programs link (see the
# top CMakeLists.txt): checked, renamed and given the BLAS layer's hooks.
#
# sdist_openblas_copy(<archive> <folder>) checks that the archive holds what
# the hooks take the place of, reads the size of the library's work buffer,
# makes the renamed copy in <folder> (again only when the archive changed),
# and defines:
# - sdist_blasthreads: the BLAS layer (libsDist/dense/blasthreads.cpp), an
#   object library whose object goes into the copy, so that the library's
#   members and the hooks they call resolve within one archive;
# - sdist_openblas: the copy with the hooks, an imported static library;
# - SDIST_BLAS_LIBRARIES: what a form of the library links for BLAS: the
#   copy, the GNU Fortran runtime (only as needed) and libm.

# What the hooks rename, member by member: the library's callers of its
# buffer allocator; memory.o's own calls of mmap, malloc and of the thread
# count it reads at load; every member's malloc.
set(SDIST_OPENBLAS_NEEDS "the static archive of OpenBLAS 0.3 built with its own pthread thread server and the \
buffer allocator of memory.o that maps its buffers with mmap (Debian's libopenblas-pthread-dev, as in Debian 12: \
0.3.21)")

# Each of ARGN, "T name" (the member defines name) or "U name" (it calls
# name), in the symbols of the member (nm_text, one "T name" a line).
function(sdist_openblas_check_member nm_text member)
  foreach(want ${ARGN})
    string(REGEX MATCH "(^|\n)${want}(\n|$)" found "${nm_text}")
    if(NOT found)
      string(REGEX REPLACE "^T " "a definition of " shown "${want}")
      string(REGEX REPLACE "^U " "a call of " shown "${shown}")
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN}: its member ${member} lacks "
                          "${shown}, where the BLAS layer's hooks take the library's calls (CMakeLists.txt). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}.")
    endif()
  endforeach()
endfunction()

macro(sdist_openblas_copy archive folder)
  get_filename_component(_real "${archive}" REALPATH)
  set(SDIST_OPENBLAS_ARCHIVE_SHOWN "${archive}")
  if(NOT _real STREQUAL "${archive}")
    set(SDIST_OPENBLAS_ARCHIVE_SHOWN "${archive} (${_real})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_real}")
  file(TIMESTAMP "${_real}" _stamp "%s" UTC)
  file(SIZE "${_real}" _size)
  set(_key "${_real} ${_stamp} ${_size}")
  set(_renamed "${folder}/renamed.a")
  if(NOT _key STREQUAL SDIST_OPENBLAS_COPY_OF OR NOT EXISTS "${_renamed}")
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}/members")
    execute_process(COMMAND ${CMAKE_AR} x "${_real}" memory.o openblas_env.o blas_server.o
                    WORKING_DIRECTORY "${folder}/members" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN} cannot be read (${_err}). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}.")
    endif()
    # "T name" for a definition, "U name" for a call, one a line.
    foreach(_m memory openblas_env blas_server)
      if(NOT EXISTS "${folder}/members/${_m}.o")
        message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN} has no member ${_m}.o. "
                            "sDist needs ${SDIST_OPENBLAS_NEEDS}.")
      endif()
      execute_process(COMMAND ${CMAKE_NM} "${folder}/members/${_m}.o" OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
      string(REGEX REPLACE "(^|\n) *[0-9a-fA-F]* ([A-Za-z]) " "\\1\\2 " _nm_${_m} "${_nm}")
    endforeach()
    sdist_openblas_check_member("${_nm_memory}" memory.o "T blas_memory_alloc" "T blas_memory_free"
                                "U mmap" "U malloc" "U openblas_num_threads_env" "T openblas_get_num_threads"
                                "T get_num_procs")
    sdist_openblas_check_member("${_nm_openblas_env}" openblas_env.o "T openblas_num_threads_env"
                                "T openblas_goto_num_threads_env" "T openblas_omp_num_threads_env")
    sdist_openblas_check_member("${_nm_blas_server}" blas_server.o "U blas_memory_alloc" "U blas_memory_free"
                                "T blas_thread_init" "T blas_thread_shutdown_" "T openblas_set_num_threads")
    # The size of the library's work buffer, as its allocator maps it.
    try_run(_run _compiled "${folder}/probe" "${CMAKE_SOURCE_DIR}/cmake/openblas_buffer.cpp"
            LINK_LIBRARIES "${_real}" ${SDIST_GFORTRAN} m pthread
            COMPILE_OUTPUT_VARIABLE _compile_out RUN_OUTPUT_VARIABLE _bytes)
    string(STRIP "${_bytes}" _bytes)
    if(NOT _compiled OR NOT _run EQUAL 0 OR NOT _bytes MATCHES "^[0-9]+$")
      message(FATAL_ERROR "The OpenBLAS archive ${SDIST_OPENBLAS_ARCHIVE_SHOWN}: the size of its work buffer "
                          "could not be read (cmake/openblas_buffer.cpp: ${_run} ${_bytes} ${_compile_out}). "
                          "sDist needs ${SDIST_OPENBLAS_NEEDS}.")
    endif()
    # The callers of every member, then memory.o in its own form.
    execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-sym blas_memory_alloc=sdist_blas_buffer_take
                            --redefine-sym blas_memory_free=sdist_blas_buffer_give
                            --redefine-sym malloc=sdist_blas_malloc "${_real}" "${_renamed}.part"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-sym mmap=sdist_blas_mmap
                              --redefine-sym malloc=sdist_blas_malloc
                              --redefine-sym openblas_num_threads_env=sdist_blas_threads_at_load
                              "${folder}/members/memory.o" "${folder}/members/memory.renamed.o"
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
