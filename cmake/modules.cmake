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
qv_module(lojpeg     ipp/qvb/codecs/jpeg/randomaccess    DEPS jpeghuff jpeghdr bitstream base)
