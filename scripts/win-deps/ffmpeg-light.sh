# ffmpeg.exe and ffprobe.exe without the heavy encoders (x265, libaom, SVT-AV1): what a build without
# --full makes and ships, so that a cold build on a small machine stays short. Otherwise as ffmpeg.sh says.
PIN[ffmpeg-light]=7:5.1.9-0+deb12u1
SOURCE[ffmpeg-light]=ffmpeg
USES[ffmpeg-light]="ffmpeg"
NEEDS[ffmpeg-light]="x264 libvpx opus lame libvorbis libwebp openjpeg2 dav1d zimg libass nv-codec-headers"
WEIGHT[ffmpeg-light]=190
TIER[ffmpeg-light]=light

build_ffmpeg_light() { ffmpeg_build ffmpeg-light; }
