; Inno Setup 6 (6.3 or later) script of the Windows installer KestruneSetup-{version}.exe.
;
; Compile it with ISCC after the release tree was installed and deployed (docs/windows-release.md):
;   ISCC installer\kestrune.iss
;   ISCC /DStageDir=C:\path\to\stage /DQtTranslations=C:\msys64\ucrt64\share\qt6\translations installer\kestrune.iss
; The installer lands in installer\Output.
;
; The update service runs this installer hidden from its hand-off script, once the program has ended:
;   KestruneSetup-{version}.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /DIR={program folder} /LOG={log}
; and expects exit code 0 on success and the program started again with "--updated". The program
; counts as installed (and only then installs updates) when the uninstaller unins000.exe with its
; unins000.dat lies beside it, so the uninstaller stays in the program folder.
; tests/core/test_installer_script.cpp checks these names and settings against the program's.

; The version has one source, version.txt at the top of the tree.
#define VersionFile FileOpen(AddBackslash(SourcePath) + "..\version.txt")
#define AppVersion Trim(FileRead(VersionFile))
#expr FileClose(VersionFile)
#if AppVersion == ""
  #error version.txt is empty
#endif

; The deployed program: `cmake --install` into this folder, then windeployqt on the program.
#ifndef StageDir
  #define StageDir AddBackslash(SourcePath) + "..\build-windows\stage"
#endif
; The translations of the Qt the program was built with, for Qt's German texts: translations\ of a
; Qt for MSVC installation (QTDIR), share\qt6\translations of MSYS2's UCRT64 prefix.
#ifndef QtTranslations
  #define QtTranslations AddBackslash(GetEnv("QTDIR")) + "translations"
#endif
#define QtGermanTranslation AddBackslash(QtTranslations) + "qtbase_de.qm"
#if !FileExists(StageDir + "\kestrune.exe")
  #error kestrune.exe is missing in StageDir: install and deploy the release tree first
#endif
#if !FileExists(QtGermanTranslation)
  #error qtbase_de.qm is missing: set QTDIR to the Qt installation, or QtTranslations
#endif

; Names the program uses for its start at logon: the scheduled task in the root of the task
; library, and the value under HKEY_CURRENT_USER's Run key written when the task could not be.
#define AutostartName "Kestrune"
#define RunKeyPath "Software\Microsoft\Windows\CurrentVersion\Run"

[Setup]
AppId={{8D0B1F4E-5A27-4C3B-9E61-2F7A4D9C0B53}
AppName=Kestrune
AppVersion={#AppVersion}
AppVerName=Kestrune {#AppVersion}
AppPublisher=Ostrivel
VersionInfoVersion={#AppVersion}
DefaultDirName={autopf}\Kestrune
DefaultGroupName=Kestrune
DisableProgramGroupPage=yes
UsePreviousAppDir=yes
OutputBaseFilename=KestruneSetup-{#AppVersion}
Compression=lzma2
SolidCompression=yes
WizardStyle=modern
; The program runs with administrator rights and is installed for all users.
PrivilegesRequired=admin
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
UninstallDisplayIcon={app}\kestrune.exe
; The update's /CLOSEAPPLICATIONS needs the Restart Manager; restarting the program is left to the
; [Run] entry below, which passes "--updated" (a restart by Setup would not, and would start a
; second copy besides).
CloseApplications=yes
RestartApplications=no
SetupLogging=yes
ShowLanguageDialog=no

[Languages]
Name: "german"; MessagesFile: "compiler:Languages\German.isl"

[Files]
; The program, kestrune-cli, version.txt beside them, and the Qt runtime as windeployqt laid it out
; (DLLs beside the program, plugins in their folders).
Source: "{#StageDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs
; Qt's German texts for its own dialogs, where the deployed Qt looks for translations.
Source: "{#QtGermanTranslation}"; DestDir: "{app}\translations"; Flags: ignoreversion

[Icons]
Name: "{autoprograms}\Kestrune"; Filename: "{app}\kestrune.exe"

[Run]
; After a silent installation (an update through the program) the program is started again and
; told so; an interactive installation offers to start it.
Filename: "{app}\kestrune.exe"; Parameters: "--updated"; Flags: nowait; Check: WizardSilent
Filename: "{app}\kestrune.exe"; Description: "{cm:LaunchProgram,Kestrune}"; Flags: nowait postinstall skipifsilent

[UninstallRun]
; The start at logon goes with the program. schtasks.exe from the system folder by its full path,
; as the program starts it; a missing task is no error.
Filename: "{sys}\schtasks.exe"; Parameters: "/delete /tn {#AutostartName} /f"; Flags: runhidden; RunOnceId: "RemoveLogonTask"

[Code]
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
begin
  // The Run value written when the scheduled task could not be registered; missing is fine.
  if CurUninstallStep = usPostUninstall then
    RegDeleteValue(HKEY_CURRENT_USER, '{#RunKeyPath}', '{#AutostartName}');
end;
