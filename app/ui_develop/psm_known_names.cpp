#include "ui_develop/psm_known_names.h"

#include <QCoreApplication>

namespace corvane {

const std::vector<psm_known_name>& UP_CFG() {
    // The chip series named by chip_serial_id are the two this program burns.
    static const std::vector<psm_known_name> names{
        {"customer_name", QT_TRANSLATE_NOOP("corvane::psm_known_names", "客户名称"), "", {}},
        {"chip_serial_id", QT_TRANSLATE_NOOP("corvane::psm_known_names", "芯片型号"), "tz4101", {"tz4101", "tz4106"}},
        {"board_name", QT_TRANSLATE_NOOP("corvane::psm_known_names", "方案名称"), "", {}},
        {"bt_name", QT_TRANSLATE_NOOP("corvane::psm_known_names", "蓝牙名称"), "", {}},
        {"bt_addr", QT_TRANSLATE_NOOP("corvane::psm_known_names", "蓝牙地址"), "AA:BB:CC:DD:EE:FF", {}},
        {"sn_info", QT_TRANSLATE_NOOP("corvane::psm_known_names", "SN序列号"), "1234567890", {}},
        {"freq_drift", QT_TRANSLATE_NOOP("corvane::psm_known_names", "频偏校准信息"), "0", {}},
        {"rfparam", QT_TRANSLATE_NOOP("corvane::psm_known_names", "RF参数信息"), "0", {}},
        {"bootup_flag", QT_TRANSLATE_NOOP("corvane::psm_known_names", "开关机方式\n(开关机码/中间电平/5V常在/vbus out)"), "1", {"1", "2", "3", "4"}},
        {"paired_flag", QT_TRANSLATE_NOOP("corvane::psm_known_names", "配对标记"), "U", {"P", "U"}},
        {"ear_type", QT_TRANSLATE_NOOP("corvane::psm_known_names", "左右耳信息"), "L", {"L", "R"}},
        {"bat_level", QT_TRANSLATE_NOOP("corvane::psm_known_names", "电池电量信息"), "0", {}},
        {"en_info", QT_TRANSLATE_NOOP("corvane::psm_known_names", "公版开关"), "0", {}},
        {"baseboard_ver_info", QT_TRANSLATE_NOOP("corvane::psm_known_names", "公版固件版本号"), "0", {}},
        {"customer_ver_info", QT_TRANSLATE_NOOP("corvane::psm_known_names", "客户固件版本号"), "0", {}},
    };
    return names;
}

}  // namespace corvane
