#pragma once
// The firmware modifier page (page 1): opens an up file or upex package into
// the working directory, shows the image's partitions and the package's files,
// replaces skin and boot pictures, edits PSM variables, imports preset dials,
// and saves the result as a new file. The user's own file is never written.

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "service_client.h"
#include "util_up/upex_file.h"

class QMainWindow;
class QMenu;
class QModelIndex;
class QSplitter;
class Ui_MainWindow;

namespace corvane {

class upTreeView;
class upexTreeView;

class win_extend : public QObject {
    Q_OBJECT

public:
    win_extend(QMainWindow* parent, Ui_MainWindow* form, service_client& client);
    ~win_extend() override;

    // Nothing to do: the working directory stays until the next start.
    void close_page() {}
    // Sets the page's own texts again after a language switch.
    void retranslate();

    // What the page's dialogs lead to (tests call them directly).
    void open_file(const QString& path);
    void replace_boot_picture(const QString& picture);
    void replace_skin(const QString& folder);
    void edit_psm();
    void import_dial_files(const QStringList& files);
    bool save_as(const QString& path);

    // The context menus (not shown yet); null where a row has none.
    QMenu* partition_menu(const QModelIndex& index);
    QMenu* package_menu(const QModelIndex& index);

    upTreeView* up_tree() const { return up_tree_; }
    upexTreeView* upex_tree() const { return upex_tree_; }
    QSplitter* splitter() const { return splitter_; }
    const QString& selected_file() const { return selected_file_name; }
    const std::optional<std::filesystem::path>& working_directory() const { return tmp_dir; }

private:
    void choose_file();
    void choose_save();
    void choose_boot_picture(int entry);
    void choose_skin_folder();
    void choose_dial_files();
    void open_working_directory();
    void notice(const QString& text);
    void show_header_notice();
    void nothing_open();
    bool is_package() const;

    QMainWindow* parent_;
    Ui_MainWindow* ui_;
    service_client& client_;
    QString selected_file_name;
    std::optional<std::filesystem::path> tmp_dir;
    std::optional<upex_file> upex;
    upTreeView* up_tree_;
    upexTreeView* upex_tree_;
    QSplitter* splitter_;
};

}  // namespace corvane
