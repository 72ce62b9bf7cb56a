/*
 * Wraps a file-system model that lives as long as the view but is attached only while a folder is
 * shown; name and path lookups answer with text only while it is attached.
 */
#include "ui_develop/upex_tree_view.h"

#include <QFileSystemModel>

namespace corvane {

upexTreeView::upexTreeView(QWidget* parent) : QTreeView(parent), files_(new QFileSystemModel(this)) {
    files_->setReadOnly(true);  // changes go through the page's actions or the file browser
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setEnabled(false);
}

void upexTreeView::show_folder(const QString& dir) {
    if (model() != files_) setModel(files_);
    // setRootPath makes the model watch dir and returns its index, which limits the view to that
    // folder.
    setRootIndex(files_->setRootPath(dir));
    setColumnWidth(0, 400);
    setEnabled(true);
}

void upexTreeView::show_nothing() {
    setModel(nullptr);
    setEnabled(false);
}

QString upexTreeView::name_at(const QModelIndex& index) const {
    return index.isValid() && model() == files_ ? files_->fileName(index) : QString();
}

QString upexTreeView::path_at(const QModelIndex& index) const {
    return index.isValid() && model() == files_ ? files_->filePath(index) : QString();
}

QModelIndex upexTreeView::index_of(const QString& path) const { return files_->index(path); }

}  // namespace corvane
