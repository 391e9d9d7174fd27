#pragma once
// Questions about the host's own network interfaces: MAC text and bytes of an
// interface, and the lists of interfaces (all, or those with a live link).
//
// Nothing is cached: every call reads the interface table or runs its command again.
// The Windows back ends run "getmac"; on other systems that command is missing,
// so they find nothing (and get_device_name raises FileNotFoundError).
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"

namespace selka::infrastructure {

/// One interface of the host and the texts of its addresses (link-layer, IPv4,
/// IPv6) in the order the operating system lists them.
struct InterfaceEntry {
    std::string name;
    std::vector<std::string> addresses;
};
using InterfaceTable = std::vector<InterfaceEntry>;

/// The host's interface table, read now, in the operating system's order.
InterfaceTable interface_table();

/// Lower-case name of the operating system: "linux", "windows", "darwin", ...
std::string platform_system();

/// 查询网卡mac地址. `netif`: 网卡名. The first 17-character address text of
/// that interface holding the system's separator, unchanged; none when the
/// interface is missing (or `netif` is none) or has no such address.
std::optional<std::string> QueryMAC(const std::optional<std::string>& netif);

/// 将mac地址字符串转成字节数组: 去掉特殊符号的mac地址字节数组.
/// Splits at ':' (else at '-') and reads the hexadecimal digits. Raises
/// ValueError "无法识别的MAC地址格式" without a separator or when the result is
/// not exactly 6 bytes, and the hexadecimal conversion's ValueError for bad digits.
MacBytes Mac2Byte(std::string_view mac);

/// windows下专用: 获取设备名称. The capture device name ("getmac"'s last word
/// with "Tcpip" replaced by "NPF") of the adapter whose "getmac" line holds
/// `mac`, or none. Errors of running "getmac" reach the caller.
std::optional<std::string> get_device_name(std::string_view mac);

/// 搜索设备上所有网络接口的名称. Raises SystemError "未知系统类型" on a system
/// other than Windows and Linux. Prints the Windows list to `out`.
std::vector<std::string> search_all_devices(std::ostream& out);
std::vector<std::string> search_all_devices();
/// windows下，搜索网络接口设备名称: capture device names from "getmac"; also printed.
std::vector<std::string> search_windows_devices(std::ostream& out);
std::vector<std::string> search_windows_devices();
/// 在linux下查找所有网卡设备: every interface name, "lo" included.
std::vector<std::string> search_linux_devices();

/// 获取一个可用的网络设备: the first interface with a live link; none when
/// there is none or the system is unknown.
std::optional<std::string> get_available_device();
/// Linux平台下获取一个可用的网络设备 (never "lo").
std::optional<std::string> get_available_device_linux();
/// windows平台下获取一个可用的网络设备: the first interface whose MAC "getmac" lists.
std::optional<std::string> get_available_device_win32();
/// 获取所有可用的网络设备列表; none on an unknown system. 注意: Linux平台下不会返回lo.
std::optional<std::vector<std::string>> get_all_available_devices();
/// Linux平台下获取所有可用的网络设备列表 (never "lo").
std::vector<std::string> get_all_available_devices_linux();
/// Windows平台下获取所有可用的网络设备列表.
std::vector<std::string> get_all_available_devices_win32();

/// Pieces of the discovery that depend only on their inputs.
namespace netif_detail {
/// Separator of the MAC texts of the interface table on system `os`; raises
/// SystemError "未知系统类型" when the system defines none.
char mac_separator(std::string_view os);
/// The first address of `entry` that holds `sep` and is 17 characters long.
std::optional<std::string> interface_mac(const InterfaceEntry& entry, char sep);
/// Lines of a text, split at every line boundary the host text type knows.
std::vector<std::string> split_lines(std::string_view text);
/// Capture device name of the first line of "getmac" output holding `mac`.
std::optional<std::string> device_name_from_getmac(std::string_view output, std::string_view mac);
/// Capture device names of the "getmac" lines that contain "Device".
std::vector<std::string> devices_from_getmac(std::string_view output);
/// MAC texts (first words) of the "getmac" lines that contain "Device".
std::vector<std::string> macs_from_getmac(std::string_view output);
/// Names of the interfaces whose interface MAC is in `macs`, in table order;
/// with `first_only` at most one.
std::vector<std::string> interfaces_with_macs(const InterfaceTable& table, const std::vector<std::string>& macs,
                                              char sep, bool first_only);
/// True when "ethtool" output reports a live link.
bool link_detected(std::string_view ethtool_output);
/// The host's printed form of a list of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);
/// Decodes "getmac" output: UTF-8 when valid, else GBK, else GB2312 (as UTF-8
/// text); raises ValueError when none of them decodes it.
std::string decode_getmac(const std::string& raw);
}  // namespace netif_detail

}  // namespace selka::infrastructure
