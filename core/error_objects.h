/*
 * Expands five lists of names and numbers twice at compile time, once into scoped enumerations and
 * once into plain arrays. Both come from the same entries, so the number a module reports is the
 * very number that is checked. The enumeration's type selects the error_object() overload in
 * core/errno.h, which adds the class, and make_error() then places index and class in bits 13 to
 * 23 of the error number. The arrays serve only the uniqueness assertions at the end, which stop
 * the build on a clash. A new object therefore needs one new list entry and nothing else here.
 */
#pragma once
// The error object registry: every reporting object's index within its class, in one
// list per class. An index names one source module; a module raising errors takes its
// identity from here (error_object(driver_object::intel)), so no two modules can print
// the same origin. Indices the Parts give for objects not built yet are listed too, so a
// later module cannot take them. Indices 0xf0 to 0xff of each class are left to test
// doubles.
#include "support/types.h"

namespace tarn {

// Class 1: the core runtime.
#define TARN_CORE_OBJECTS(X)                                                                                           \
	X(downloader, 0x01)                                                                                            \
	X(exec, 0x02)                                                                                                  \
	X(iobuf, 0x04)                                                                                                 \
	X(linebuf, 0x06)                                                                                               \
	X(monojob, 0x07)                                                                                               \
	X(open, 0x09)                                                                                                  \
	X(settings, 0x0c)                                                                                              \
	X(xfer, 0x0e)                                                                                                  \
	X(bitmap, 0x0f)                                                                                                \
	X(base64, 0x10)                                                                                                \
	X(base16, 0x11)                                                                                                \
	X(blockdev, 0x12)                                                                                              \
	X(edd, 0x15)                                                                                                   \
	X(parseopt, 0x16)                                                                                              \
	X(xferbuf, 0x18)                                                                                               \
	X(blocktrans, 0x20)                                                                                            \
	X(sandev, 0x23)                                                                                                \
	X(cpuid, 0x91)                                                                                                 \
	X(vsprintf, 0xc0)

// Class 2: drivers and buses.
#define TARN_DRIVER_OBJECTS(X)                                                                                         \
	X(eisa, 0x00)                                                                                                  \
	X(isa, 0x01)                                                                                                   \
	X(isapnp, 0x02)                                                                                                \
	X(mca, 0x03)                                                                                                   \
	X(spi, 0x11)                                                                                                   \
	X(etherlink3, 0x20)                                                                                            \
	X(netxtreme2, 0x21)                                                                                            \
	X(cs89x0, 0x22)                                                                                                \
	X(eepro, 0x23)                                                                                                 \
	X(falcon, 0x24)                                                                                                \
	X(legacy, 0x25)                                                                                                \
	X(dp83815, 0x26)                                                                                               \
	X(el3_90x, 0x32)                                                                                               \
	X(eepro100, 0x38)                                                                                              \
	X(nforce, 0x3a)                                                                                                \
	X(ipoib, 0x47)                                                                                                 \
	X(ne2k, 0x4c)                                                                                                  \
	X(bcm4401, 0x4d)                                                                                               \
	X(smc9000, 0x4e)                                                                                               \
	X(atl1e, 0x51)                                                                                                 \
	X(myri10ge, 0x53)                                                                                              \
	X(tigon3, 0x54)                                                                                                \
	X(jme, 0x5b)                                                                                                   \
	X(intel_gigabit_vf, 0x5e)                                                                                      \
	X(pci, 0x60)                                                                                                   \
	X(efi_pci, 0x61)                                                                                               \
	X(vmxnet3, 0x62)                                                                                               \
	X(virtio_pci, 0x63)                                                                                            \
	X(virtio_ring, 0x64)                                                                                           \
	X(intel, 0x65)                                                                                                 \
	X(mtd80x, 0x66)                                                                                                \
	X(intel_10g, 0x67)                                                                                             \
	X(ena, 0x68)                                                                                                   \
	X(netfront, 0x69)                                                                                              \
	X(nvs, 0x6a)                                                                                                   \
	X(netvsc, 0x6b)                                                                                                \
	X(pcnet32, 0x6c)                                                                                               \
	X(virtio_net, 0x6d)                                                                                            \
	X(nvo, 0x6e)                                                                                                   \
	X(skel, 0x6f)                                                                                                  \
	X(scsi, 0x70)                                                                                                  \
	X(pnic, 0x71)                                                                                                  \
	X(ata, 0x74)                                                                                                   \
	X(srp, 0x75)                                                                                                   \
	X(intel_vf_mbox, 0x78)                                                                                         \
	X(intel_10g_vf, 0x79)                                                                                          \
	X(threewire, 0x7a)                                                                                             \
	X(i2c, 0x7b)                                                                                                   \
	X(mii, 0x7c)                                                                                                   \
	X(pci_vpd, 0x7d)                                                                                               \
	X(pci_msix, 0x7e)                                                                                              \
	X(nvs_vpd, 0x7f)                                                                                               \
	X(xen, 0x82)                                                                                                   \
	X(hyperv, 0x83)                                                                                                \
	X(vmbus, 0x84)                                                                                                 \
	X(rndis, 0x85)                                                                                                 \
	X(ar5xxx, 0x9a)                                                                                                \
	X(exanic, 0xc6)                                                                                                \
	X(ip1000a, 0xca)                                                                                               \
	X(intel_40g, 0xcb)                                                                                             \
	X(intel_40g_vf, 0xcd)                                                                                          \
	X(realtek, 0xd0)                                                                                               \
	X(rhine, 0xd1)                                                                                                 \
	X(velocity, 0xd2)                                                                                              \
	X(sis190, 0xd3)                                                                                                \
	X(thunderx, 0xd4)                                                                                              \
	X(yukon, 0xd8)                                                                                                 \
	X(yukon2, 0xd9)                                                                                                \
	X(rtl818x, 0xda)                                                                                               \
	X(ar9xxx, 0xdb)                                                                                                \
	X(ar9xxx_eeprom, 0xdc)                                                                                         \
	X(ar9002, 0xdd)                                                                                                \
	X(ar9003, 0xde)                                                                                                \
	X(sfc9xxx, 0xe0)                                                                                               \
	X(netxen, 0xe4)                                                                                                \
	X(x3100, 0xe5)                                                                                                 \
	X(connectx, 0xe7)                                                                                              \
	X(nodnic_hca, 0xe8)                                                                                            \
	X(connectib, 0xe9)                                                                                             \
	X(qib7220, 0xea)                                                                                               \
	X(qib7322, 0xeb)                                                                                               \
	X(qib, 0xec)                                                                                                   \
	X(infinihost3, 0xed)

// Class 3: network and protocols.
#define TARN_NET_OBJECTS(X)                                                                                            \
	X(aoe, 0x00)                                                                                                   \
	X(netdev, 0x08)                                                                                                \
	X(http, 0x0c)                                                                                                  \
	X(iscsi, 0x0d)                                                                                                 \
	X(tftp, 0x12)                                                                                                  \
	X(infiniband, 0x13)                                                                                            \
	X(ib_smc, 0x18)                                                                                                \
	X(ib_pathrec, 0x1c)                                                                                            \
	X(ib_mcast, 0x1d)                                                                                              \
	X(ib_cm, 0x1e)                                                                                                 \
	X(net80211, 0x1f)                                                                                              \
	X(ib_mi, 0x20)                                                                                                 \
	X(ib_cmrc, 0x21)                                                                                               \
	X(ib_srp, 0x22)                                                                                                \
	X(sec80211, 0x23)                                                                                              \
	X(wep, 0x24)                                                                                                   \
	X(wpa, 0x26)                                                                                                   \
	X(wpa_psk, 0x27)                                                                                               \
	X(tkip, 0x28)                                                                                                  \
	X(ccmp, 0x29)                                                                                                  \
	X(sockaddr, 0x38)                                                                                              \
	X(ethernet, 0x40)                                                                                              \
	X(eth_slow, 0x41)                                                                                              \
	X(stp, 0x42)                                                                                                   \
	X(eapol, 0x43)                                                                                                 \
	X(arp, 0x44)                                                                                                   \
	X(neighbour, 0x45)                                                                                             \
	X(http_conn, 0x46)                                                                                             \
	X(http_auth, 0x47)                                                                                             \
	X(http_basic, 0x48)                                                                                            \
	X(http_digest, 0x49)                                                                                           \
	X(tcpip, 0x50)                                                                                                 \
	X(udp, 0x51)                                                                                                   \
	X(ipv4, 0x52)                                                                                                  \
	X(icmpv4, 0x53)                                                                                                \
	X(dhcp_opts, 0x54)                                                                                             \
	X(dhcp_pkt, 0x55)                                                                                              \
	X(dhcp, 0x56)                                                                                                  \
	X(tcp, 0x58)                                                                                                   \
	X(dns, 0x59)                                                                                                   \
	X(resolv, 0x5a)

// Class 4: image formats.
#define TARN_IMAGE_OBJECTS(X)                                                                                          \
	X(image, 0x00)                                                                                                 \
	X(script, 0x02)                                                                                                \
	X(efi_image, 0x04)

// Class 7: platform, cryptography and commands.
#define TARN_PLATFORM_OBJECTS(X)                                                                                       \
	X(chap, 0x01)                                                                                                  \
	X(boot, 0x03)                                                                                                  \
	X(image_download, 0x05)                                                                                        \
	X(aes, 0x08)                                                                                                   \
	X(image_commands, 0x0a)                                                                                        \
	X(ibft, 0x0c)                                                                                                  \
	X(ifconf, 0x0e)                                                                                                \
	X(login_ui, 0x17)                                                                                              \
	X(wlan_scan, 0x19)                                                                                             \
	X(ifcommon, 0x1d)                                                                                              \
	X(san_commands, 0x20)                                                                                          \
	X(prompt, 0x22)                                                                                                \
	X(setting_commands, 0x23)                                                                                      \
	X(hmac_drbg, 0x24)                                                                                             \
	X(drbg, 0x25)                                                                                                  \
	X(entropy, 0x26)                                                                                               \
	X(efi_block, 0x29)                                                                                             \
	X(menu_ui, 0x2c)                                                                                               \
	X(menu_commands, 0x2d)                                                                                         \
	X(readline, 0x32)                                                                                              \
	X(efi_entropy, 0x41)                                                                                           \
	X(efi_driver, 0x42)                                                                                            \
	X(efi_snpnet, 0x43)                                                                                            \
	X(efi_snp, 0x44)                                                                                               \
	X(smbios, 0x45)                                                                                                \
	X(efi_nii, 0x46)                                                                                               \
	X(efi_hii, 0x47)                                                                                               \
	X(efi_file, 0x48)                                                                                              \
	X(efi_local, 0x50)                                                                                             \
	X(efi_download, 0x51)                                                                                          \
	X(efi_pxe, 0x52)                                                                                               \
	X(cpuid_command, 0x80)                                                                                         \
	X(reboot, 0x81)

// First expansion of a list entry: X(downloader, 0x01) becomes "downloader = 0x01,". The comma
// belongs to the macro because the lists put nothing between their entries, and the one left over
// after the last entry is allowed in an enumeration. The number is written out for every entry, so
// inserting, removing or reordering entries does not move the others, as it would with implicit
// numbering.
#define TARN_ERROR_OBJECT_ENUMERATOR(name, index) name = index,
// Second expansion: the name is dropped and only the number stays, so X(xfer, 0x0e) becomes
// "0x0e,". The parameter `name` is unused but has to be there, since the lists call X with two
// arguments. The trailing comma is allowed in an array initializer as well.
#define TARN_ERROR_OBJECT_INDEX(name, index) index,
// The uint8_t base is the range check: an index above 0xff does not compile. That matters because
// make_error() shifts the object without masking it, so an index of 0x100 would reach bit 24 and
// change the error code. For downloader, index 1 and class 1 give the identity (1 << 3) | 1 = 9,
// and 9 << 13 is 0x12000, the middle part of DOWNLOADER_ENOMEM, 0x31012089. Giving downloader
// another index would break the assertion in core/downloader.h.
enum class core_object : uint8_t { TARN_CORE_OBJECTS(TARN_ERROR_OBJECT_ENUMERATOR) };
// A distinct type per class means a caller passes only the object and cannot pair it with the
// wrong class. driver_object::intel is 0x65, so its identity is (0x65 << 3) | 2 = 0x32a, which
// sits in an error number as 0x654000. Index 0 is an ordinary value here, taken by eisa, so a zero
// index must not be read as "no object"; the class bits still tell such an error apart.
enum class driver_object : uint8_t { TARN_DRIVER_OBJECTS(TARN_ERROR_OBJECT_ENUMERATOR) };
// The same index may appear in several classes, because the class bits keep the identities apart.
// 0x20 is blocktrans in the core list, etherlink3 in the driver list, ib_mi here and san_commands
// in the platform list, and their identities are 0x101, 0x102, 0x103 and 0x107. Moving an object
// to another class therefore changes its error numbers even if it keeps its index.
enum class net_object : uint8_t { TARN_NET_OBJECTS(TARN_ERROR_OBJECT_ENUMERATOR) };
// The enumerations are scoped, so entry names need to be unique only within their own list and do
// not enter namespace tarn. Here that keeps the enumerator `image` from hiding the structure
// tarn::image. Scoping also rules out an implicit conversion to a number, which is why
// error_object() casts with unsigned(o). For script the result is (2 << 3) | 4 = 0x14.
enum class image_object : uint8_t { TARN_IMAGE_OBJECTS(TARN_ERROR_OBJECT_ENUMERATOR) };
// Class 7 is the largest value the three class bits can hold, so these identities have all three
// low bits set: boot, with index 3, gives (3 << 3) | 7 = 0x1f, or 0x3e000 once shifted into an
// error number. A class of 8 would spill into the lowest index bit and look like class 0 with an
// odd index.
enum class platform_object : uint8_t { TARN_PLATFORM_OBJECTS(TARN_ERROR_OBJECT_ENUMERATOR) };

namespace error_registry {
// Tells whether all numbers in an array differ. Taking the array by reference keeps its length, so
// N is deduced and a longer list needs no count to be updated. It has to be constexpr because its
// callers are static assertions. The work grows with the square of the length, for instance 171
// comparisons for the 19 core entries, but it is spent while compiling and not at run time.
template <size_t N> constexpr bool unique(const unsigned (&indices)[N]) {
	// The inner loop starts at i + 1, so a pair is compared once and an entry is never compared
	// with itself; starting at 0 would find every entry equal to itself and reject every list. For
	// the image indices 0x00, 0x02 and 0x04 the pairs are 0x00 with 0x02, 0x00 with 0x04, and 0x02
	// with 0x04. For the last entry the inner loop has nothing left to do, so an array of one
	// passes.
	for (size_t i = 0; i < N; i++)
		for (size_t j = i + 1; j < N; j++)
			if (indices[i] == indices[j])
				return false;
	// Reached only when no pair matched. The lists need not be sorted for this: if a second 0x02
	// were appended to the image indices, the pass for the first 0x02 would still meet it at the
	// end and return false.
	return true;
}
// The array is needed because C++ accepts two enumerators with the same value, so core_object
// alone would let a duplicate through without a word, and an enumeration cannot be looped over.
// The length comes from the list. An empty list would not compile, as an array cannot have zero
// elements.
constexpr unsigned core[] = {TARN_CORE_OBJECTS(TARN_ERROR_OBJECT_INDEX)};
// Elements stand in list order and a position is not an index: driver[4] holds 0x11, the number of
// spi, because the list jumps from 0x03 to 0x11. Gaps like this are fine for the check, but the
// array cannot be used to look up an object by its number.
constexpr unsigned driver[] = {TARN_DRIVER_OBJECTS(TARN_ERROR_OBJECT_INDEX)};
// A constexpr variable at namespace scope has internal linkage, so this header can be included in
// many source files without their definitions clashing at link time. The same holds for the other
// four arrays.
constexpr unsigned net[] = {TARN_NET_OBJECTS(TARN_ERROR_OBJECT_INDEX)};
// The nested namespace matters most for this name: declared directly in tarn, the array `image`
// would hide the structure of the same name. Inside error_registry a plain `image` means this
// array, while in the rest of tarn it still means the structure.
constexpr unsigned image[] = {TARN_IMAGE_OBJECTS(TARN_ERROR_OBJECT_INDEX)};
// The last use of the index macro. A list for a further class must be expanded before the two
// helper macros are undefined below, and it needs its own enumeration, array and assertion here as
// well as an error_object() overload in core/errno.h.
constexpr unsigned platform[] = {TARN_PLATFORM_OBJECTS(TARN_ERROR_OBJECT_INDEX)};
} // namespace error_registry
// A failure stops the build of every source file that includes this header, so a clash cannot
// reach a running program. The message names the class but not the entries; search the list for
// the number just added. A new core object given 0x09, for example, would collide with open, while
// 0x03 is not taken.
static_assert(error_registry::unique(error_registry::core), "two core objects share an index");
// Only duplicates are caught. An entry from 0xf0 upwards would pass, so keeping that range free
// for test doubles is up to whoever adds one. This list comes closest to it: its highest index is
// 0xed, which leaves 0xee and 0xef above it.
static_assert(error_registry::unique(error_registry::driver), "two driver objects share an index");
// A repeated name needs no check of its own, because the enumeration above would then define the
// same enumerator twice and fail to compile. What remains for this assertion is two different
// names with one number, such as a new protocol given 0x58, which tcp holds.
static_assert(error_registry::unique(error_registry::net), "two network objects share an index");
// The smallest list, settled after three comparisons. The next image format can take any number
// other than 0x00, 0x02 and 0x04 below the reserved range.
static_assert(error_registry::unique(error_registry::image), "two image objects share an index");
// Class 7 mixes several kinds of module in one number space, so a new command must also avoid the
// numbers of cryptography and firmware objects: 0x08 is taken by aes and 0x44 by efi_snp. A number
// used in another class is no obstacle, as ibft and the core object settings show by both having
// 0x0c.
static_assert(error_registry::unique(error_registry::platform), "two platform objects share an index");
#undef TARN_ERROR_OBJECT_ENUMERATOR
#undef TARN_ERROR_OBJECT_INDEX

} // namespace tarn
