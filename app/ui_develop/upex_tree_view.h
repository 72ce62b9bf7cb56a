#pragma once
// The modifier's package tree: a live file-system view of the working
// directory while a package is open; empty and disabled otherwise.

#include <QString>
#include <QTreeView>

class QFileSystemModel;

namespace corvane {

class upexTreeView : public QTreeView {
    Q_OBJECT

public:
    explicit upexTreeView(QWidget* parent = nullptr);

    // Shows the folder `dir` (and what appears in it later).
    void show_folder(const QString& dir);
    // Shows nothing.
    void show_nothing();

    // The entry's name and full path; empty for an invalid index.
    QString name_at(const QModelIndex& index) const;
    QString path_at(const QModelIndex& index) const;
    // The index of a path below the shown folder.
    QModelIndex index_of(const QString& path) const;
    QFileSystemModel* files() const { return files_; }

private:
    QFileSystemModel* files_;
};

}  // namespace corvane
