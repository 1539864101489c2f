# cmake -DKYO_FILES="a|b|..." -DKYO_DEST=DIR -P KyoCopyFiles.cmake
# Copies each file into DIR when it changed; a symbolic link is copied as a
# link, together with the file it names when that lies beside it.
string(REPLACE "|" ";" files "${KYO_FILES}")
file(MAKE_DIRECTORY "${KYO_DEST}")
foreach(f ${files})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "cannot lay out ${f} in ${KYO_DEST}: the file does not exist")
  endif()
  file(COPY "${f}" DESTINATION "${KYO_DEST}" FOLLOW_SYMLINK_CHAIN)
endforeach()
