#ifndef INSTALLATIONDIRECTORIES_H
#define INSTALLATIONDIRECTORIES_H

#include <QString>

// Where the installed suite's parts are, relative to its root, and the base of temporary files.
class InstallationDirectories
{
public:
    // Only temporaryBase() is set; every other path is empty until one of the calls below.
    InstallationDirectories();

    // root, and below it bin, lib, libexec, resource, resource/icons and hok/metrics; warns for
    // each of root, bin, lib and libexec that is not a directory. The config name is kept.
    void setRoot(const QString &root);
    // A flat layout: root, bin, lib, libexec, resource and icons are all the directory, unchecked.
    // metrics() and the config name are kept.
    void setAll(const QString &directory);
    // setRoot() with the parent of the program's directory (as "<dir>/..", not cleaned) and the
    // config name ".breskan". Needs the application object.
    void initFromProgramLocation();

    QString root() const { return rootPath; }
    QString bin() const { return binPath; }
    QString lib() const { return libPath; }
    QString libexec() const { return libexecPath; }
    // A directory name, not a path: ".breskan" after initFromProgramLocation(), else empty.
    QString configDirectoryName() const { return configName; }
    QString resource() const { return resourcePath; }
    QString icons() const { return iconsPath; }
    QString metrics() const { return metricsPath; }
    // The setting BG_TMPDIR, else /tmp; read when the first object is made, the same ever after.
    QString temporaryBase() const { return temporaryBasePath; }

private:
    QString rootPath;
    QString binPath;
    QString libPath;
    QString libexecPath;
    QString configName;
    QString resourcePath;
    QString iconsPath;
    QString metricsPath;
    QString temporaryBasePath;
};

#endif // INSTALLATIONDIRECTORIES_H
