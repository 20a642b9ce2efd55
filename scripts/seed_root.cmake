# Copies the sample root tree beside the executable, never overwriting what is there
# (settings or logs an administrator changed stay as they are).
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*")
foreach(f IN LISTS files)
  if(NOT EXISTS "${DST}/${f}")
    get_filename_component(dir "${DST}/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY "${SRC}/${f}" DESTINATION "${dir}")
  endif()
endforeach()
foreach(d logs res_admin rs rs/logos rs/img temprpt)
  file(MAKE_DIRECTORY "${DST}/${d}")
endforeach()
