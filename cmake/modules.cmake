# The module table of the library. Each line: module name, folder, modules it
# calls. Cycles between modules are allowed (static archives are repeated on
# the link line), but keep them rare.

# Subsystem 1: foundation
qv_module(osil       ipp/qvf/osil)
qv_module(qvfbase    ipp/qvf/base                        DEPS osil)
qv_module(base       ipp/qvb/base                        DEPS qvfbase osil)
qv_module(util       ipp/qvb/base/util                   DEPS base qvfbase osil)
qv_module(dtstream   ipp/qvb/base/dtstream               DEPS base util qvfbase osil)
qv_module(bitstream  ipp/qvb/base/bitstream              DEPS dtstream base)
qv_module(dtimage    ipp/qvb/base/dtimage                DEPS dtbitmap base qvfbase)
qv_module(dtbitmap   ipp/qvb/base/dtbitmap               DEPS dtimage pixconv base)

# Subsystem 2: pixel conversion and scanline processing
qv_module(pixconv    ipp/qvb/ipl/pixconv                 DEPS dtbitmap dtimage base)
qv_module(canvas     ipp/qvb/ipl/pixconv/canvas          DEPS pixconv dtbitmap dtimage)
qv_module(scanline   ipp/qvb/ipl/pixconv/scanline        DEPS pixconv dtbitmap dtimage base)

# Subsystem 3: JPEG codec
qv_module(jpeghdr    ipp/qvb/codecs/jpeg/qvbjpeg/header  DEPS dtstream base osil)
qv_module(jpeghuff   ipp/qvb/codecs/jpeg/qvbjpeg/huffman DEPS jpeghdr bitstream lojpeg base)
qv_module(jpegdct    ipp/qvb/codecs/jpeg/qvbjpeg/dct     DEPS jpeghuff jpeghdr bitstream base)
qv_module(seqdec     ipp/qvb/codecs/jpeg/qvbjpeg/seqdec  DEPS jpegprog jpegdct jpeghuff jpeghdr scanline pixconv lojpeg dtstream base)
qv_module(jpegprog   ipp/qvb/codecs/jpeg/qvbjpeg/progressive DEPS seqdec jpegdct jpeghuff jpeghdr scanline pixconv bitstream dtstream util base)
qv_module(jpegenc    ipp/qvb/codecs/jpeg/qvbjpeg/encoder DEPS jpeghdr jpeghuff jpegdct bitstream dtstream pixconv base)

# Subsystem 4: random-access JPEG
qv_module(lojpeg     ipp/qvb/codecs/jpeg/randomaccess    DEPS seqdec jpegprog jpegenc jpegdct jpeghuff jpeghdr scanline pixconv bitstream dtstream dtbitmap util base qvfbase osil)

# Subsystem 5: image-processing pipeline
qv_module(iplengine  ipp/qvb/ipl/engine                  DEPS canvas pixconv dtbitmap dtimage util base qvfbase osil)
qv_module(iplfilters ipp/qvb/ipl/filters                 DEPS iplengine canvas pixconv base qvfbase osil)
qv_module(iplsrc     ipp/qvb/ipl/sources                 DEPS iplengine lojpeg dtdecoder canvas pixconv dtbitmap dtimage util base qvfbase osil)
qv_module(iplsink    ipp/qvb/ipl/sinks                   DEPS iplengine dtencoder jpegenc canvas pixconv dtbitmap dtimage base)
qv_module(mha        ipp/qvb/ipl/graph                   DEPS iplengine iplfilters iplsrc iplsink util base osil)

# Subsystem 6: sessions, screens and the public imaging API
qv_module(api        ipp/qvb/api                         DEPS mha iplengine iplfilters iplsrc iplsink lojpeg dtdecoder dtencoder exif kivo mpo seqdec jpegenc jpeghdr scanline dtstream util base osil)

# Subsystem 7: the Java-native glue over the platform stand-ins
qv_module(platform   platform)
qv_module(glue       glue                                DEPS api platform exif mpo kivo dtstream util base osil)

# Subsystem 8: decoder framework and other image formats
qv_module(dtdecoder  ipp/qvb/codecs/decoder              DEPS lojpeg seqdec jpeghdr gif png bmp wbmp tiff scanline canvas pixconv dtbitmap dtimage dtstream util base qvfbase osil)
qv_module(dtencoder  ipp/qvb/codecs/encoder              DEPS dtdecoder jpegenc jpeghdr iplengine dtimage dtstream util base qvfbase osil)
qv_module(gif        ipp/qvb/codecs/gif                  DEPS dtdecoder canvas dtbitmap dtstream util base qvfbase osil)
qv_module(png        ipp/qvb/codecs/png                  DEPS dtdecoder canvas dtimage dtstream util base qvfbase osil)
qv_module(bmp        ipp/qvb/codecs/bmp                  DEPS dtdecoder canvas dtimage dtstream base qvfbase osil)
qv_module(wbmp       ipp/qvb/codecs/wbmp                 DEPS dtdecoder canvas dtimage dtstream base qvfbase osil)
qv_module(tiff       ipp/qvb/codecs/tiff                 DEPS dtdecoder canvas dtimage dtstream base qvfbase osil)

# Subsystem 9: metadata and embedded objects
qv_module(exif       ipp/qvb/metadata/exif               DEPS lojpeg seqdec jpegenc jpeghdr scanline pixconv bitstream dtstream util base qvfbase osil)
qv_module(mpo        ipp/qvb/metadata/mpo                DEPS lojpeg dtencoder jpeghdr dtstream base osil)
qv_module(kivo       ipp/qvb/metadata/kivo               DEPS lojpeg seqdec jpegenc jpeghdr scanline pixconv bitstream dtstream util base qvfbase osil)
