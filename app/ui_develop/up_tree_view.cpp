#include "ui_develop/up_tree_view.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QThread>

#include "util_up/file_helpers.h"

namespace corvane {

struct upTreeView::skin_job {
    up_file image;
    std::vector<std::filesystem::path> files;
};

namespace {
QStandardItem* cell(const std::string& text) {
    auto* item = new QStandardItem(QString::fromStdString(text));
    item->setEditable(false);
    return item;
}

// Tags are meant to be four ASCII letters; anything else is shown as '.'.
std::string printable(std::string name) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, by the second. A tag of A, B, 0x01, 0xFF is shown as "AB..".
    for (auto& c : name)
        if (c < 0x20 || c > 0x7E) c = '.';
    return name;
}
}  // namespace

upTreeView::upTreeView(QWidget* parent) : QTreeView(parent), model_(new QStandardItemModel(this)) {
    model_->setHorizontalHeaderLabels({"Partition", "Offset", "Length", "Capacity(n*4KB)", "Comments"});
    setModel(model_);
    setRootIsDecorated(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    setEnabled(false);
}

// The worker's lambda captures this, so the thread must end before the members go.
upTreeView::~upTreeView() { wait_idle(); }

bool upTreeView::open(const QString& file, std::string* why) {
    wait_idle();
    auto image = up_file::open(file.toStdString());
    if (!image) {
        if (why) *why = image.error();
        return false;
    }
    show_image(std::move(*image), file);
    return true;
}

void upTreeView::show_image(up_file image, const QString& file) {
    wait_idle();
    up = std::move(image);
    _file = file;
    rebuild_rows();
    expandAll();
    setEnabled(true);
}

void upTreeView::clear_image() {
    wait_idle();
    up.reset();
    _file.clear();
    model_->removeRows(0, model_->rowCount());
    setEnabled(false);
}

up_file* upTreeView::image() {
    wait_idle();
    // Points into `up`, so it must not be kept past clear_image or start_skin_replacement.
    return up ? &*up : nullptr;
}

// The modifier model's partition comments, as the translation knows them.
[[maybe_unused]] constexpr const char* translated_comments[] = {
    QT_TRANSLATE_NOOP("corvane::upTreeView", "系统信息存储在Flash的变量(可右键点击修改)"),
    QT_TRANSLATE_NOOP("corvane::upTreeView", " jpg开机图像(可右键点击修改)"),
    QT_TRANSLATE_NOOP("corvane::upTreeView", "皮肤资源(可右键点击修改)"),
};

// The comment of a partition, in the chosen language.
QStandardItem* upTreeView::comment_cell(const std::string& name) const {
    auto* item = new QStandardItem(tr(partition_comment(name).c_str()));
    item->setEditable(false);
    return item;
}

void upTreeView::retranslate() {
    if (up) rebuild_rows();
}

void upTreeView::rebuild_rows() {
    model_->removeRows(0, model_->rowCount());
    if (!up) return;
    for (const auto& [name, part] : up->parts()) {
        model_->appendRow({cell(printable(name)), cell(format_hex(part.address)), cell(format_hex(part.length)),
                           cell(format_hex(part.capacity)), comment_cell(name)});
    }
}

void upTreeView::start_skin_replacement(std::vector<std::filesystem::path> files) {
    wait_idle();
    if (!up) return;
    job_ = std::make_shared<skin_job>(skin_job{std::move(*up), std::move(files)});
    up.reset();
    setEnabled(false);
    // The worker owns the job (and so the image) until it ends; it touches no widget.
    worker_ = QThread::create([this, job = job_] {
        emit SignalWin(tr("固件中图像个数： %1\n正在制作图像...").arg(job->image.get_pics_partition_pics_count()));
        job->image.make_pics_partition(job->files,
                                       [this](const std::string& text) { emit SignalWin(QString::fromStdString(text)); });
    });
    connect(worker_, &QThread::finished, this, &upTreeView::reclaim, Qt::QueuedConnection);
    worker_->start();
}

void upTreeView::wait_idle() { reclaim(); }

// Runs from the queued finished signal or earlier from wait_idle; a call with no worker returns at
// once. The image is moved back only after wait(), when the thread can no longer write to it.
void upTreeView::reclaim() {
    if (!worker_) return;
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    up = std::move(job_->image);
    job_.reset();
    rebuild_rows();
    setEnabled(true);
}

}  // namespace corvane
