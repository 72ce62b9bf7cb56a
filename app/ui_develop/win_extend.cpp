#include "ui_develop/win_extend.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include "runtime/utility.h"
#include "ui_develop/up_tree_view.h"
#include "ui_develop/upex_tree_view.h"
#include "ui_develop/win_param.h"
#include "ui_main_window.h"
#include "util_ui/msg_box.h"
#include "util_ui/style.h"
#include "util_up/modifier_messages.h"
#include "util_ui/right_menu.h"
#include "util_up/dial_import.h"
#include "util_up/file_helpers.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {
const char* const working_directory_name = "corvane_upex_tmp";
const QSize preview_size(160, 192);

const char* const partition_tips = QT_TRANSLATE_NOOP("corvane::win_extend",
    "鼠标右键点击“PICS”分区可替换皮肤图像。\n"
    "鼠标右键点击“WELC”分区可替换开机画面。\n"
    "鼠标右键点击“PSMP”分区可修改Flash变量。");
const char* const package_tips = QT_TRANSLATE_NOOP("corvane::win_extend",
    "鼠标右键点击“dail”目录可替换预置表盘。\n"
    "鼠标右键点击其他区域可自定义预置资料。\n"
    "鼠标右键点击 fixed_xxxx.dial文件可预览缩率图。");

// Both directions use Qt's file-name encoding, so a path with non-ASCII characters survives the
// way to std::filesystem and back.
fs::path path_of(const QString& text) { return fs::path(QFile::encodeName(text).toStdString()); }
QString text_of(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }
QString text_of(const std::string& text) { return QString::fromStdString(text); }

// A JPEG scaled into the preview box (null when it does not decode).
QPixmap preview_of(const bytes& jpeg) {
    QImage picture;
    if (!picture.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()))) return {};
    // The picture is fitted whole into 160 by 192: one of 320 by 320 comes out as 160 by 160,
    // since the width limits it.
    return QPixmap::fromImage(picture.scaled(preview_size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

void win_extend::retranslate() {
    for (auto [name, tips] : {std::pair{"partition_tips", partition_tips}, std::pair{"package_tips", package_tips}})
        if (auto* label = splitter_->findChild<QLabel*>(name)) label->setText(tr(tips));
    up_tree_->retranslate();
}

namespace {

// A tree with its tip label below it, without margins.
QWidget* with_tips(QWidget* tree, const char* tips) {
    // The text is set (and set again on a language switch) by the page.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(tree);
    auto* label = new QLabel(box);
    label->setObjectName(tips == partition_tips ? "partition_tips" : "package_tips");
    QFont font = label->font();
    font.setBold(true);
    font.setPointSize(12);
    label->setFont(font);
    column->addWidget(label);
    return box;
}

// Menus are shown with popup(), which returns at once, so no caller is left to delete them;
// closing does it.
QMenu* deleted_on_close(QMenu* menu) {
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}
}  // namespace

win_extend::win_extend(QMainWindow* parent, Ui_MainWindow* form, service_client& client)
    : QObject(parent),
      parent_(parent),
      ui_(form),
      client_(client),
      tmp_dir(create_temp_directory(working_directory_name)),
      up_tree_(new upTreeView),
      upex_tree_(new upexTreeView),
      splitter_(new QSplitter(Qt::Horizontal)) {
    connect(ui_->ui_pushButton_select_bin_2, &QPushButton::clicked, this, &win_extend::choose_file);
    connect(ui_->pushButton_saveasnewfw, &QPushButton::clicked, this, &win_extend::choose_save);
    splitter_->addWidget(with_tips(up_tree_, partition_tips));
    splitter_->addWidget(with_tips(upex_tree_, package_tips));
    retranslate();
    ui_->horizontalLayout_ext->addWidget(splitter_);
    ui_->pushButton_saveasnewfw->setEnabled(false);

    // Texts of the skin worker arrive here queued, on the user-interface thread.
    connect(up_tree_, &upTreeView::SignalWin, this, &win_extend::notice);
    connect(up_tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (QMenu* menu = partition_menu(up_tree_->indexAt(at))) menu->popup(up_tree_->viewport()->mapToGlobal(at));
    });
    connect(upex_tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (QMenu* menu = package_menu(upex_tree_->indexAt(at))) menu->popup(upex_tree_->viewport()->mapToGlobal(at));
    });
}

// The trees belong to the window, which may delete them first; the partition
// tree waits for its own worker.
win_extend::~win_extend() = default;

void win_extend::notice(const QString& text) {
    // The modifier's own result texts are Chinese; in English their English lines.
    QString shown = text;
    if (english_chosen()) {
        const auto lines = with_english(text.toStdString());
        if (lines.size() > 1) {
            QStringList english;
            for (size_t i = 1; i < lines.size(); ++i) english << QString::fromStdString(lines[i]);
            shown = english.join('\n');
        }
    }
    AutoCloseDialog dialog(shown, 2000, parent_);
    dialog.exec();
}

bool win_extend::is_package() const { return upex.has_value(); }

// Waits for a running skin worker through clear_image. The files in the working directory stay;
// callers that need it empty clear it themselves.
void win_extend::nothing_open() {
    up_tree_->clear_image();
    upex.reset();
    upex_tree_->show_nothing();
    selected_file_name.clear();
    ui_->ui_combox_bron_select_para_2->setEditText(QString());
    ui_->pushButton_saveasnewfw->setEnabled(false);
}

void win_extend::show_header_notice() {
    const up_file* image = up_tree_->image();
    if (!image) return;
    // Header texts are whatever the file holds: shown escaped, one line each.
    notice(QString("Chip name: %1\nDevice type: %2\nSoftware version: %3")
               .arg(text_of(escape_for_display(image->get_chip_name_lower())),
                    text_of(escape_for_display(image->get_device_type())),
                    text_of(escape_for_display(image->get_up_software_version()))));
}

void win_extend::choose_file() {
    const QString path =
        QFileDialog::getOpenFileName(parent_, "open file dialog", QString(), "up/upex Files (*.up *.upex)");
    if (!path.isEmpty()) open_file(path);
}

void win_extend::open_file(const QString& path) {
    if (!tmp_dir) {
        notice(tr("无法创建工作目录 corvane_upex_tmp。"));
        return;
    }
    const fs::path chosen = path_of(path);
    std::string why;
    if (path.endsWith(".upex")) {
        // Emptying the working directory would delete the package before it is read.
        if (lies_below(chosen, *tmp_dir)) {
            notice(tr("不能打开工作目录中的文件：\n") + path);
            return;
        }
        nothing_open();
        clear_directory(*tmp_dir);
        upex_file package(chosen);
        if (!package.extract(*tmp_dir, &why)) {
            clear_directory(*tmp_dir);
            notice(tr("无法解包 ") + path + "：\n" + text_of(why));
            return;
        }
        upex = std::move(package);
        upex_tree_->show_folder(text_of(*tmp_dir));
        selected_file_name = path;
        ui_->ui_combox_bron_select_para_2->setEditText(path);
        ui_->pushButton_saveasnewfw->setEnabled(true);
        // The image is edited where it lies in the package, so a saved package
        // holds it under its own member name.
        const auto image = find_first_file_with_suffix(*tmp_dir, ".up");
        if (!image) {
            notice(tr("包中没有 .up 固件文件。"));
        } else if (!up_tree_->open(text_of(*image), &why)) {
            notice(text_of(image->filename()) + "：\n" + text_of(why));
        } else {
            show_header_notice();
        }
    } else if (path.endsWith(".up")) {
        // Read before the working directory is emptied: the file may lie in it.
        auto image = up_file::open(chosen);
        if (!image) {
            notice(path + "：\n" + text_of(image.error()));
            return;
        }
        nothing_open();
        clear_directory(*tmp_dir);
        const fs::path working_copy = *tmp_dir / chosen.filename();
        if (!image->save(working_copy, &why)) {
            notice(tr("无法写入工作副本 ") + text_of(working_copy) + "：\n" + text_of(why));
            return;
        }
        up_tree_->show_image(std::move(*image), text_of(working_copy));
        selected_file_name = path;
        ui_->ui_combox_bron_select_para_2->setEditText(path);
        ui_->pushButton_saveasnewfw->setEnabled(true);
        show_header_notice();
    } else {
        notice(tr("请选择 .up 或 .upex 文件：\n") + path);
    }
}

QMenu* win_extend::partition_menu(const QModelIndex& index) {
    if (!index.isValid()) return nullptr;
    const QString name = index.sibling(index.row(), 0).data().toString();
    up_file* image = up_tree_->image();
    if (!image) return nullptr;
    if (name == welc_name) {
        auto* menu = deleted_on_close(new QMenu(parent_));
        const auto pictures = image->get_welc_pics();
        for (std::size_t k = 0; k < pictures.size(); ++k)
            add_picture_entry(menu, preview_of(pictures[k]), tr("修改开机画面"),
                              [this, k] { choose_boot_picture(static_cast<int>(k)); });
        // An empty partition can still receive a picture.
        if (pictures.empty()) add_picture_entry(menu, QPixmap(), tr("修改开机画面"), [this] { choose_boot_picture(0); });
        return menu;
    }
    if (name == pics_name) return make_menu({tr("修改皮肤图标")}, {[this] { choose_skin_folder(); }}, parent_);
    if (name == psm_name) return make_menu({tr("修改 PSMP 变量")}, {[this] { edit_psm(); }}, parent_);
    return nullptr;
}

QMenu* win_extend::package_menu(const QModelIndex& index) {
    if (!is_package()) return nullptr;
    const QString name = upex_tree_->name_at(index);
    if (name == "dial")
        return make_menu({tr("导入预置表盘...   (原始 .dail 文件)")}, {[this] { choose_dial_files(); }}, parent_);
    if (name.startsWith("fixed_")) {
        if (!name.endsWith(".dial")) return nullptr;
        const auto thumbnail = dial_file(path_of(upex_tree_->path_at(index))).get_thumbnail_jpg();
        const QPixmap picture = thumbnail ? preview_of(*thumbnail) : QPixmap();
        if (picture.isNull()) {
            notice(tr("无法读取表盘缩略图：\n") + name);
            return nullptr;
        }
        auto* menu = deleted_on_close(new QMenu(parent_));
        add_picture_entry(menu, picture, name);
        return menu;
    }
    return make_menu({tr("自定义其他预置内容...")}, {[this] { open_working_directory(); }}, parent_);
}

void win_extend::choose_boot_picture(int) {
    // The partition is rebuilt from the one chosen picture, whichever entry was chosen.
    const QString path = QFileDialog::getOpenFileName(parent_, "open file dialog", QString(), "jpg files(*.jpg)");
    if (!path.isEmpty()) replace_boot_picture(path);
}

// Changes only the image in memory; edit_psm or save_as writes it to a file later. Each text from
// the callback replaces the one before, so the notice shows the last. The rows are rebuilt because
// the partition's entry may have changed.
void win_extend::replace_boot_picture(const QString& picture) {
    up_file* image = up_tree_->image();
    if (!image) return;
    QString result;
    image->make_welc_partition({path_of(picture)}, [&result](const std::string& text) { result = text_of(text); });
    up_tree_->rebuild_rows();
    notice(result);
}

void win_extend::choose_skin_folder() {
    const QString folder = QFileDialog::getExistingDirectory(parent_, "Select Directory");
    if (!folder.isEmpty()) replace_skin(folder);
}

void win_extend::replace_skin(const QString& folder) {
    if (!up_tree_->image()) return;
    // The colour format is a folder name on each picture's path: full paths.
    std::error_code ec;
    const fs::path root = fs::absolute(path_of(folder), ec);
    auto files = ec ? std::vector<fs::path>{} : get_file_list(root);
    if (files.empty()) {
        notice(tr("文件夹中没有图像文件：\n") + folder);
        return;
    }
    up_tree_->start_skin_replacement(std::move(files));
}

void win_extend::edit_psm() {
    up_file* image = up_tree_->image();
    if (!image) return;
    const QString file = up_tree_->file();
    std::string why;
    if (!image->save(path_of(file), &why)) {
        notice(tr("无法写入工作副本 ") + file + "：\n" + text_of(why));
        return;
    }
    win_param editor(file, client_, parent_);
    editor.exec();
    if (editor.modified() && !up_tree_->open(file, &why))
        notice(tr("修改后的固件无法读取：\n") + text_of(why));
}

void win_extend::choose_dial_files() {
    QFileDialog dialog(parent_, tr("选择多个 .dial 文件"), QString(), "Dial Files (*.dial)");
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setOption(QFileDialog::ReadOnly);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        import_dial_files(dialog.selectedFiles());
}

void win_extend::import_dial_files(const QStringList& files) {
    if (!tmp_dir || !is_package() || files.isEmpty()) return;
    std::vector<fs::path> sources;
    for (const QString& file : files) sources.push_back(path_of(file));
    const auto done = import_dials(*tmp_dir / "dial", sources);
    if (!done) {
        notice(tr("预置表盘未导入：\n") + text_of(done.error()));
        return;
    }
    if (!done->refused.empty()) {
        QString names;
        for (const auto& [source, status] : done->refused)
            names += QString("\n%1 (%2)").arg(text_of(source.filename())).arg(status);
        notice(tr("以下表盘文件无法处理：") + names);
    }
}

void win_extend::open_working_directory() {
    if (!tmp_dir || !QDesktopServices::openUrl(QUrl::fromLocalFile(text_of(*tmp_dir))))
        notice(tr("无法打开工作目录。"));
}

// The new name must keep the type of the opened file: for a.up, "new" becomes "new.up" and
// "new.bin" becomes "new.bin.up".
void win_extend::choose_save() {
    if (selected_file_name.isEmpty()) return;
    const QFileInfo selected(selected_file_name);
    const QString suffix = selected.suffix();
    QString path = QFileDialog::getSaveFileName(parent_, "Save File", selected.absolutePath(),
                                                QString("%1 file (*.%1)").arg(suffix));
    if (path.isEmpty()) return;
    if (!path.endsWith("." + suffix)) path += "." + suffix;
    save_as(path);
}

bool win_extend::save_as(const QString& path) {
    if (selected_file_name.isEmpty() || !tmp_dir) return false;
    const fs::path out = path_of(path);
    if (same_file(out, path_of(selected_file_name))) {
        notice(tr("新固件不能覆盖打开的文件：\n") + path);
        return false;
    }
    if (lies_below(out, *tmp_dir)) {
        notice(tr("新固件不能保存在工作目录中：\n") + path);
        return false;
    }
    std::string why;
    up_file* image = up_tree_->image();
    if (is_package()) {
        if (image && !image->save(path_of(up_tree_->file()), &why)) {
            notice(tr("无法写入工作副本：\n") + text_of(why));
            return false;
        }
        if (!pack_directory(*tmp_dir, out, &why)) {
            notice(tr("无法保存 ") + path + "：\n" + text_of(why));
            return false;
        }
        clear_directory(*tmp_dir);
    } else if (!image || !image->save(out, &why)) {
        notice(tr("无法保存 ") + path + "：\n" + text_of(why));
        return false;
    }
    nothing_open();
    parent_->statusBar()->showMessage(tr("已保存 ") + path);
    return true;
}

}  // namespace corvane
