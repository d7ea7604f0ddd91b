#pragma once
// The PCI driver table's order. The first record that lists a device's ids gets it and
// several records list the same ids (the EtherLink III front end takes ten of the 3c90x
// driver's, the DM9102 driver every id of the dmfe driver), so every driver takes its
// place by name from here: PCI_DRIVER(PCI_ORDER_PCNET32). Each line names the record by
// its first id and its id count. Orders "90" to "99" are left to test records.

#define PCI_ORDER_ETHERLINK3_PCI "01"   // "3c590", 14
#define PCI_ORDER_3C90X "02"            // "3c556", 22
#define PCI_ORDER_AMD8111E "03"         // "amd8111e", 1
#define PCI_ORDER_INFINIHOST3 "04"      // "mt25218", 2
#define PCI_ORDER_AR5XXX "05"           // "ath5210e", 18
#define PCI_ORDER_AR9XXX "06"           // "ar5416", 11
#define PCI_ORDER_ATL1E "07"            // "atl1e_26", 2
#define PCI_ORDER_BCM4401 "08"          // "BCM4401", 3
#define PCI_ORDER_NETXTREME2 "09"       // "bnx2-5706", 4
#define PCI_ORDER_DM9102 "10"           // "davicom9100", 4
#define PCI_ORDER_DMFE "11"             // "dmfe9100", 4
#define PCI_ORDER_EEPRO100 "12"         // "id1029", 32
#define PCI_ORDER_ENA "13"              // "ena-vf", 2
#define PCI_ORDER_EPIC100 "14"          // "epic100", 2
#define PCI_ORDER_FALCON "15"           // "falcon", 2
#define PCI_ORDER_EXANIC "16"           // "exanic-old", 8
#define PCI_ORDER_NFORCE "17"           // "nForce", 40
#define PCI_ORDER_CONNECTIB "18"        // "ConnectIB", 8
#define PCI_ORDER_CONNECTX "19"         // "mt25408", 12
#define PCI_ORDER_XEN_PLATFORM "20"     // "hvm", 2
#define PCI_ORDER_IP1000A "21"          // "ip1000a", 1
#define PCI_ORDER_INTEL_GIGABIT_VF "22" // "igbvf", 2
#define PCI_ORDER_INTEL_GIGABIT "23"    // "dh8900cc", 143
#define PCI_ORDER_INTEL_10G "24"        // "82599-kx4", 14
#define PCI_ORDER_INTEL_40G "25"        // "x710-sfp", 19
#define PCI_ORDER_INTEL_40G_VF "26"     // "xl710-vf", 5
#define PCI_ORDER_INTEL_10G_VF "27"     // "82599-vf", 4
#define PCI_ORDER_JME "28"              // "jme", 2
#define PCI_ORDER_IBA7220 "29"          // "iba7220", 1
#define PCI_ORDER_MYRI10GE "30"         // "myri10ge", 1
#define PCI_ORDER_MTD80X "31"           // "mtd800", 3
#define PCI_ORDER_DP83815 "32"          // "dp83815", 2
#define PCI_ORDER_NE2K_PCI "33"         // "rtl8029", 11
#define PCI_ORDER_PCNET32 "34"          // "pcnet32", 3
#define PCI_ORDER_NETXEN "35"           // "nx", 1
#define PCI_ORDER_PSEUDO_NIC "36"       // "pnic", 1
#define PCI_ORDER_PRISM2_PCI "37"       // "prism2_pci", 1
#define PCI_ORDER_PRISM2_PLX "38"       // "ma301", 11
#define PCI_ORDER_IBA7322 "39"          // "iba7322", 1
#define PCI_ORDER_REALTEK "40"          // "clone8169", 31
#define PCI_ORDER_RHINE "41"            // "dlink-530tx", 5
#define PCI_ORDER_RTL8180 "42"          // "rtl8180", 4
#define PCI_ORDER_RTL8185 "43"          // "rtl8185", 3
#define PCI_ORDER_SFC9XXX "44"          // "SFC9120", 4
#define PCI_ORDER_SIS190 "45"           // "sis190", 2
#define PCI_ORDER_SIS_BRIDGE "46"       // the SiS ISA bridge (no name), 3
#define PCI_ORDER_SIS900 "47"           // "sis900", 2
#define PCI_ORDER_SKELETON "48"         // "skel", 1
#define PCI_ORDER_YUKON "49"            // "3C940", 11
#define PCI_ORDER_YUKON2 "50"           // "sk9sxx", 39
#define PCI_ORDER_SUNDANCE "51"         // "sundance", 3
#define PCI_ORDER_TIGON3 "52"           // "14e4-1644", 82
#define PCI_ORDER_THUNDERX_BGX "53"     // "thunder-bgx", 1
#define PCI_ORDER_THUNDERX_PF "54"      // "thunder-pf", 1
#define PCI_ORDER_THUNDERLAN "55"       // "netel10", 13
#define PCI_ORDER_TULIP "56"            // "dc21040", 36
#define PCI_ORDER_VELOCITY "57"         // "vt6122", 1
#define PCI_ORDER_VIRTIO_NET "58"       // "virtio-net", 2
#define PCI_ORDER_VMXNET3 "59"          // "vmxnet3", 1
#define PCI_ORDER_X3100 "60"            // "vxge-x3100", 1
#define PCI_ORDER_W89C840 "61"          // "winbond840", 2
