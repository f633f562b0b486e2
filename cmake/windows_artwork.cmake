# The Windows program's icon and the setup program's artwork, drawn from assets/tarv_icon.svg:
#   cmake -DSVG=<svg> -DRSVG=<rsvg-convert> -DCONVERT=<ImageMagick convert> -DOUT=<folder> -P windows_artwork.cmake
# OUT receives tarv.ico (16 to 256 pixels: the 256 one is what Explorer's large views and the Start menu's
# tiles show), setup_welcome.bmp (164x314, the welcome and finish pages) and setup_header.bmp (150x57, the
# other pages' header). Each size is drawn from the SVG itself, never scaled from a smaller picture.
foreach(v SVG RSVG CONVERT OUT)
  if(NOT ${v})
    message(FATAL_ERROR "windows_artwork.cmake: ${v} is required")
  endif()
endforeach()
set(work ${OUT}/artwork-work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
function(draw size file)
  execute_process(COMMAND ${RSVG} -w ${size} -h ${size} ${SVG} -o ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rsvg-convert could not draw ${SVG} at ${size} px")
  endif()
endfunction()
set(pngs)
foreach(size 16 20 24 32 40 48 64 96 128 256)
  draw(${size} ${work}/icon-${size}.png)
  list(APPEND pngs ${work}/icon-${size}.png)
endforeach()
draw(120 ${work}/welcome-icon.png)
# NSIS takes plain 24-bit bitmaps (no alpha): the icon over the colour of its own background, and over white
# for the header.
function(magick)
  execute_process(COMMAND ${CONVERT} ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "convert failed: ${ARGN}")
  endif()
endfunction()
magick(${pngs} ${work}/tarv.ico)
# Quoted: unquoted, CMake reads "#" as the start of a comment and drops the rest of the line.
magick(-size 164x314 "xc:#2b2b2b" ${work}/welcome-icon.png -gravity center -geometry +0-40 -composite
  -alpha off -type TrueColor BMP3:${work}/setup_welcome.bmp)
magick(-size 150x57 xc:white ${work}/icon-48.png -gravity east -geometry +6+0 -composite
  -alpha off -type TrueColor BMP3:${work}/setup_header.bmp)
foreach(f tarv.ico setup_welcome.bmp setup_header.bmp)
  file(COPY_FILE ${work}/${f} ${OUT}/${f} ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE ${work})
