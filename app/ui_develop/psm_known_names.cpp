/*
 * Holds the table of known variables in a function-local static, built on the first call and
 * shared by later ones, so callers get a reference to one constant list.
 */
#include "ui_develop/psm_known_names.h"

namespace corvane {

// New rows need string literals or other storage that outlives the table: the fields are
// string_views, which own no text.
const std::vector<psm_known_name>& UP_CFG() {
    // The chip series named by chip_serial_id are the two this program burns.
    static const std::vector<psm_known_name> names{
        {"customer_name", "客户名称", "", {}},
        {"chip_serial_id", "芯片型号", "tz4101", {"tz4101", "tz4106"}},
        {"board_name", "方案名称", "", {}},
        {"bt_name", "蓝牙名称", "", {}},
        {"bt_addr", "蓝牙地址", "AA:BB:CC:DD:EE:FF", {}},
        {"sn_info", "SN序列号", "1234567890", {}},
        {"freq_drift", "频偏校准信息", "0", {}},
        {"rfparam", "RF参数信息", "0", {}},
        {"bootup_flag", "开关机方式\n(开关机码/中间电平/5V常在/vbus out)", "1", {"1", "2", "3", "4"}},
        {"paired_flag", "配对标记", "U", {"P", "U"}},
        {"ear_type", "左右耳信息", "L", {"L", "R"}},
        {"bat_level", "电池电量信息", "0", {}},
        {"en_info", "公版开关", "0", {}},
        {"baseboard_ver_info", "公版固件版本号", "0", {}},
        {"customer_ver_info", "客户固件版本号", "0", {}},
    };
    return names;
}

}  // namespace corvane
