#pragma once
// The developer settings dialog: the burn settings of the developer
// configuration as a property sheet, read with get_config and written back
// with set_config. It keeps no settings of its own.

#include <QDialog>
#include <optional>

#include "service_client.h"
#include "ui_window_setting.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace corvane {

class PropertyWidget;
class service_link;

class window_setting : public QDialog, public Ui_Dialog {
    Q_OBJECT

public:
    // Registers for get_config and asks for it; the caller runs the dialog modally.
    explicit window_setting(service_client& client, QWidget* parent = nullptr);
    ~window_setting() override;

    // The editors of the property sheet; null until the get_config answer arrived.
    struct editors {
        QCheckBox* auto_download = nullptr;
        QCheckBox* restart_after_burn = nullptr;
        QCheckBox* restore_factory = nullptr;
        QCheckBox* erase_only = nullptr;
        QComboBox* flash_size = nullptr;
        QCheckBox* rf_check = nullptr;
        QLineEdit* firmware_bt_incr = nullptr;
        QLineEdit* firmware_bt_addr = nullptr;
    };
    const editors& rows() const { return rows_; }
    PropertyWidget* sheet() const { return sheet_; }

    // The set_config payload for the sheet as it stands; null when the
    // address is incomplete or the increment is not a whole number (or no
    // sheet was built yet): then nothing may be sent.
    std::optional<json> payload() const;

    // The Save button: sends set_config when payload() holds one, and closes.
    void save();

protected:
    void done(int result) override;

private:
    void update_data(const json& response);
    void build_sheet(const json& config);

    service_link* link_;
    PropertyWidget* sheet_ = nullptr;
    editors rows_;
};

}  // namespace corvane
