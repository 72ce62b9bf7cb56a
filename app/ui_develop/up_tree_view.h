#pragma once
// The modifier's partition tree: the open image (a working copy inside the
// working directory) and one read-only row per entry of its partition map.
// The skin replacement runs on a worker thread that owns the image until it
// ends; every other use of the image waits for it first (image()).

#include <QString>
#include <QTreeView>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "util_up/up_file.h"

class QStandardItem;
class QStandardItemModel;
class QThread;

namespace corvane {

class upTreeView : public QTreeView {
    Q_OBJECT

public:
    explicit upTreeView(QWidget* parent = nullptr);
    ~upTreeView() override;

    // Opens the working copy `file`; the rows are rebuilt and the tree enabled.
    // Fails with the reason, leaving the tree as it was.
    bool open(const QString& file, std::string* why);
    // Takes `image`, already read, with `file` as its working copy.
    void show_image(up_file image, const QString& file);
    // No image: rows removed, tree disabled.
    void clear_image();

    // The open image once no worker holds it (waits for a running one); null
    // when nothing is open.
    up_file* image();
    const QString& file() const { return _file; }
    // True while the skin worker holds the image.
    bool busy() const { return worker_ != nullptr; }
    void rebuild_rows();
    // The rows again, with their comments in the chosen language.
    void retranslate();
    QStandardItem* comment_cell(const std::string& name) const;

    // Replaces the skin pictures on a worker thread; its texts arrive through SignalWin.
    void start_skin_replacement(std::vector<std::filesystem::path> files);
    // Waits for a running worker and takes the image back.
    void wait_idle();

signals:
    // A status text of this tree (also from the worker thread).
    void SignalWin(const QString& text);

private:
    struct skin_job;
    void reclaim();

    QString _file;
    std::optional<up_file> up;
    QStandardItemModel* model_;
    QThread* worker_ = nullptr;
    std::shared_ptr<skin_job> job_;
};

}  // namespace corvane
