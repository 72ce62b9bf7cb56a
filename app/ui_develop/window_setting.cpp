#include "ui_develop/window_setting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "runtime/config_json_file.h"
#include "runtime/utility.h"
#include "ui_develop/service_link.h"
#include "util_ui/property_widget.h"
#include "util_ui/style.h"

namespace corvane {
namespace {

// The mask fixes the colons and admits hex digits only, but places may stay unfilled. text()
// leaves those out, so a field holding just 12 reads "12:::::" and fails complete_address below.
const char* const address_mask = "HH:HH:HH:HH:HH:HH;_";
const char* const complete_address = R"(^\s*([0-9a-fA-F]{2,2}:){5,5}[0-9a-fA-F]{2,2}\s*$)";

bool current_flag(const json& config, const char* key) {
    // Only a JSON true ticks the box; a missing key or another type leaves it unticked.
    return dict_read(config, {key, "current"}) == true;
}

// The configuration stores the counter as a number or as decimal text.
QString counter_text(const json& value) {
    // An unreadable counter shows as an empty field, which payload() rejects until a number is
    // entered.
    const auto counter = read_counter(value);
    return counter ? QString::number(*counter) : QString();
}

// A counter of addresses handed out: a whole number, not negative.
std::optional<long long> whole_number(const QString& text) {
    bool ok = false;
    // " 12 " gives 12; "-1", "1.5", an empty text and numbers too large for long long give
    // nothing.
    const long long number = text.trimmed().toLongLong(&ok);
    if (!ok || number < 0) return std::nullopt;
    return number;
}

}  // namespace

window_setting::window_setting(service_client& client, QWidget* parent)
    : QDialog(parent), link_(new service_link(client, this, [this](const json& r) { update_data(r); })) {
    setupUi(this);
    setStyleSheet(standard_button_style());
    connect(buttonBox->button(QDialogButtonBox::Save), &QPushButton::clicked, this, &window_setting::save);
    // Listening starts before the request so that its answer finds the dialog registered.
    link_->start_listening({"get_config"});
    link_->send("get_config");
}

window_setting::~window_setting() { link_->stop_listening(); }

// Every way of closing the dialog passes through here, so no late answer builds a sheet in a
// closed dialog.
void window_setting::done(int result) {
    link_->stop_listening();
    QDialog::done(result);
}

void window_setting::update_data(const json& response) {
    const json payload = dict_read(response, {"payload"});
    // Every get_config answer reaches every page that asked for one; the
    // first builds the sheet and later ones must not undo the user's edits.
    if (dict_read(response, {"response"}) != "get_config" || !payload.is_object() || sheet_) return;
    build_sheet(payload);
}

void window_setting::build_sheet(const json& config) {
    sheet_ = new PropertyWidget(this);
    verticalLayout->addWidget(sheet_);
    QTreeWidgetItem* group = sheet_->addGroup("Burn");
    rows_.auto_download = sheet_->addCheckBoxItem(group, tr("自动下载:"), "", current_flag(config, "auto_download"));
    rows_.restart_after_burn =
        sheet_->addCheckBoxItem(group, tr("烧录完后自动重启:"), "", current_flag(config, "restart_after_burn"));
    rows_.restore_factory =
        sheet_->addCheckBoxItem(group, tr("烧录完重启后恢复出厂设置:"), "", current_flag(config, "restore_factory"));
    rows_.erase_only = sheet_->addCheckBoxItem(group, tr("仅擦除:"), "", current_flag(config, "erase_only"));

    QStringList sizes;
    const json selects = dict_read(config, {"flash_size", "selects"});
    const json current = dict_read(config, {"flash_size", "current"});
    int index = 0;
    if (selects.is_array()) {
        for (const json& size : selects) {
            if (size == current) index = static_cast<int>(sizes.size());
            sizes << (size.is_number() ? QString::fromStdString(size.dump()) : QString());
        }
    }
    rows_.flash_size = sheet_->addComBoxItem(group, "Flash size(KB):", sizes, index);

    rows_.rf_check = sheet_->addCheckBoxItem(group, tr("频偏校准（清除PSM变量）:"), "", current_flag(config, "rf_check"));
    rows_.firmware_bt_incr =
        sheet_->addEditLineItem(group, tr("蓝牙地址递增基数:"), counter_text(dict_read(config, {"firmware_bt_incr"})));
    const json address = dict_read(config, {"firmware_bt_addr"});
    rows_.firmware_bt_addr = sheet_->addEditLineItem(group, tr("蓝牙地址基值:"), "");
    rows_.firmware_bt_addr->setInputMask(address_mask);
    if (address.is_string()) rows_.firmware_bt_addr->setText(QString::fromStdString(address.get<std::string>()));
    sheet_->expandAll();
}

// All or nothing: a missing sheet or one invalid field gives no payload, so a partly valid set of
// changes is not sent.
std::optional<json> window_setting::payload() const {
    if (!sheet_) return std::nullopt;
    const QString address = rows_.firmware_bt_addr->text();
    if (!QRegularExpression(complete_address).match(address).hasMatch()) return std::nullopt;
    const auto increment = whole_number(rows_.firmware_bt_incr->text());
    if (!increment) return std::nullopt;
    const auto flash_size = whole_number(rows_.flash_size->currentText());
    if (!flash_size) return std::nullopt;
    // The flags go back as plain booleans under their keys, although the configuration delivers
    // each inside an object with a "current" member.
    return json{{"auto_download", rows_.auto_download->isChecked()},
                {"restart_after_burn", rows_.restart_after_burn->isChecked()},
                {"restore_factory", rows_.restore_factory->isChecked()},
                {"erase_only", rows_.erase_only->isChecked()},
                {"rf_check", rows_.rf_check->isChecked()},
                {"firmware_bt_incr", *increment},
                {"firmware_bt_addr", address.toStdString()},
                {"flash_size", *flash_size}};
}

void window_setting::save() {
    if (const auto changes = payload()) {
        link_->stop_listening();
        link_->send("set_config", *changes);
    }
    // accept() leads to done(), which ends listening on the path where nothing was sent as well.
    accept();
}

}  // namespace corvane
