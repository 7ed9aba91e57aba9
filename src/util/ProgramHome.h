// Where Orvane's files live. The install folder holds what comes with the
// program (the executable, Plug-ins/, SHOUTcast/sc_serv); the home holds
// every file it writes (Settings.ini, the connection logs, PlayedSongs.txt,
// PlayLists/, the local server's configuration and logs).
//
// A program folder that its user may write to is portable: the home is the
// program folder itself (a build folder, an unpacked copy). An installed
// program (its folder carries the marker file kInstalledMarker, or is not
// writable) keeps its home in the user's data folder, ~/.local/share/Orvane,
// so that every user of the machine has their own.
#pragma once

#include <QString>

inline constexpr const char* kInstalledMarker = "installed";

struct ProgramFolders {
    QString install;  // the executable's folder, without a trailing "/"
    QString home;     // the folder of the files the program writes
    bool portable = true;  // home == install
};

// The user's data folder for Orvane ($XDG_DATA_HOME/Orvane, by default
// ~/.local/share/Orvane): QStandardPaths' AppDataLocation of an application
// named "Orvane", also from a process named otherwise (the local server).
QString orvaneDataFolder();

// Whether installFolder is used as a portable program folder.
bool isPortableProgramFolder(const QString& installFolder);

// The folders for a program in installFolder; dataFolder is where an
// installed program's home goes (orvaneDataFolder()).
ProgramFolders chooseProgramFolders(const QString& installFolder, const QString& dataFolder);

// Makes folder (and its missing parents) private to the user (0700) where
// it has to be created. False when it does not exist afterwards.
bool makePrivateFolder(const QString& folder);
