; Tarv's Windows setup program, made with makensis (Debian's nsis) from the program's staged install folder:
;   makensis -DVERSION=1.2.3 -DSTAGE=<folder> -DFILE_LIST=<list> -DOUTFILE=<Tarv-Setup-1.2.3.exe>
;            [-DLOADER_DIR=<folder>] [-DARTWORK=<folder>] [-DSIGN_SCRIPT=<scripts/win-sign>] tarv.nsi
; STAGE holds tarv.exe and the folders beside it (the page, assets, tools, the extension bridge with its
; native-messaging manifest). FILE_LIST is what installer/file_list.cmake wrote for that stage: the files and
; folders the uninstaller removes. LOADER_DIR optionally names the folder of a web view loader library
; (WebView2Loader.dll) to ship; without it the program opens the installed runtime itself. ARTWORK optionally
; names the folder of the setup's own pictures (setup_welcome.bmp, setup_header.bmp: cmake/windows_artwork.cmake).
;
; It installs for the user who runs it, without administrator rights (everything Tarv writes lies under that
; user's profile and HKEY_CURRENT_USER): the program under %LOCALAPPDATA%\Programs\Tarv with the packaged
; flag, a Start menu entry carrying the program's notification identity, a Desktop shortcut (a checkbox of the
; last page; made by a silent install unless /NODESKTOP), the uninstall
; entry under HKCU, and the bridge's registry keys for the Chromium-family browsers. Switches besides
; makensis's own /S and /D=: /SILENT and /VERYSILENT install without a question, /SUPPRESSMSGBOXES answers
; every box with its default, /NORESTART is accepted (nothing needs a restart), /CLOSEAPPLICATIONS is what it
; always does (a running Tarv is asked to close, waited for, and ended only if it does not), /TARVUPDATE
; starts Tarv again at the end and leaves the Desktop shortcut and the browsers' keys as they are. The
; uninstaller removes what the setup installed, file by file (a file of the user's own in the folder stays),
; and keeps the user's data unless asked (/PURGE when silent, the question once the removal is confirmed
; otherwise; /KEEPDATA keeps it without asking); purging removes the data folder and the web view's own folder
; %LOCALAPPDATA%\Tarv, keeping removes from the data folder only what the program put there (the tools it
; installed on first use). No key of ours is left under HKCU, not even an empty one.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "TextFunc.nsh"
!include "WinMessages.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is required (-DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE is required (-DSTAGE=<the staged install folder>)"
!endif
!ifndef FILE_LIST
  !error "FILE_LIST is required (-DFILE_LIST=<the list installer/file_list.cmake wrote>)"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tarv-Setup-${VERSION}.exe"
!endif

!define APP_NAME "Tarv"
!define APP_EXE "tarv.exe"
!define APP_ID "Tarv.Tarv"
!define WINDOW_CLASS "TarvMainWindow"
!define LIST_NAME "uninstall.files"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarv"
!define HOST_NAME "com.tarvtools.tarv"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ASSOCIATIONS "Software\Classes\SystemFileAssociations"
!define CONTEXT_VERB "TarvMediaInfo"
; The close-application request an installer sends (as the system's restart manager does).
!define ENDSESSION_CLOSEAPP 0x00000001
!define CLOSE_WAIT_MS 15000
; A shortcut's notification identity: the shell's link object, its property store and the key.
!define CLSID_ShellLink "{00021401-0000-0000-C000-000000000046}"
!define IID_IShellLinkW "{000214F9-0000-0000-C000-000000000046}"
!define IID_IPersistFile "{0000010B-0000-0000-C000-000000000046}"
!define IID_IPropertyStore "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}"
!define PKEY_AppUserModel_ID "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
; The uninstaller and the setup signed as they are written, when the build was given a certificate
; (SIGN_SCRIPT is scripts/win-sign, which does nothing without one).
!ifdef SIGN_SCRIPT
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
RequestExecutionLevel user
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileDescription" "${APP_NAME} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${APP_NAME}"

Var Update      ; 1 with /TARVUPDATE
Var NoDesktop   ; 1 with /NODESKTOP: no Desktop shortcut
Var KeepData    ; uninstaller: 1 keeps the user's data folder
Var AskKeepData ; uninstaller: 1 asks about the data once the removal is confirmed

!define MUI_ICON "${STAGE}\assets\tarv.ico"
!define MUI_UNICON "${STAGE}\assets\tarv.ico"
!ifdef ARTWORK
  !define MUI_WELCOMEFINISHPAGE_BITMAP "${ARTWORK}\setup_welcome.bmp"
  !define MUI_UNWELCOMEFINISHPAGE_BITMAP "${ARTWORK}\setup_welcome.bmp"
  !define MUI_HEADERIMAGE
  !define MUI_HEADERIMAGE_RIGHT
  !define MUI_HEADERIMAGE_BITMAP "${ARTWORK}\setup_header.bmp"
  !define MUI_HEADERIMAGE_UNBITMAP "${ARTWORK}\setup_header.bmp"
!endif
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchTarv
; The Desktop shortcut is the last page's second checkbox.
!define MUI_FINISHPAGE_SHOWREADME ""
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Create a Desktop shortcut"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION MakeDesktopShortcut
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH
; The data question comes once the user has confirmed the removal, never before it.
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.AskKeepData
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The browsers' native-messaging keys (under HKCU), as the program's own repair writes them.
!macro BRIDGE_KEYS MACRO
  !insertmacro ${MACRO} "Software\Google\Chrome\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\Chromium\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\Microsoft\Edge\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\BraveSoftware\Brave-Browser\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\Vivaldi\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\Yandex\YandexBrowser\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\Thorium\NativeMessagingHosts"
  !insertmacro ${MACRO} "Software\CocCoc\Browser\NativeMessagingHosts"
!macroend
!macro WRITE_BRIDGE_KEY HOSTS
  WriteRegStr HKCU "${HOSTS}\${HOST_NAME}" "" "$INSTDIR\bridge\${HOST_NAME}.json"
!macroend
!macro DELETE_BRIDGE_KEY HOSTS
  DeleteRegKey HKCU "${HOSTS}\${HOST_NAME}"
  Push "${HOSTS}"
  Call un.DeleteEmptyKeys
!macroend

; Removes a key of ours under HKCU once it is empty, then each key above it that is left empty (no value and
; no subkey), up to Software or Software\Classes, which stay: a browser's, a file type's or the uninstall
; list's folder that Tarv alone made goes with it, one that holds anything else stays.
Function un.DeleteEmptyKeys
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  ${Do}
    ${If} $R0 == ""
    ${OrIf} $R0 == "Software"
    ${OrIf} $R0 == "Software\Classes"
      ${Break}
    ${EndIf}
    ; 0: removed; 2: not there (already removed); anything else: not empty, and so is every key above it.
    System::Call 'shlwapi::SHDeleteEmptyKeyW(p 0x80000001, w R0) i .R1'
    ${If} $R1 <> 0
    ${AndIf} $R1 <> 2
      ${Break}
    ${EndIf}
    ; The key above: the text before the last backslash.
    StrLen $R2 $R0
    ${Do}
      IntOp $R2 $R2 - 1
      ${If} $R2 < 0
        StrCpy $R0 ""
        ${Break}
      ${EndIf}
      StrCpy $R3 $R0 1 $R2
      ${If} $R3 == "\"
        StrCpy $R0 $R0 $R2
        ${Break}
      ${EndIf}
    ${Loop}
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; A running Tarv is closed before its files are replaced or removed: asked first (it quits as its tray's Quit
; does, ending its session in order), waited for, and ended only when it has not gone in time; then its stop
; is announced (the stop flag of its telemetry folder), so its next start does not count it as a crash.
!macro CLOSE_RUNNING_TARV UN
Function ${UN}CloseRunningTarv
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 = 0
    Return
  ${EndIf}
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
  ; SYNCHRONIZE | PROCESS_TERMINATE
  System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i r1) p .r2'
  SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} /TIMEOUT=5000
  SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} /TIMEOUT=5000
  ${If} $2 != 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i ${CLOSE_WAIT_MS}) i .r3'
    ${If} $3 <> 0
      CreateDirectory "$PROFILE\Documents\${APP_NAME}\telemetry"
      FileOpen $4 "$PROFILE\Documents\${APP_NAME}\telemetry\stopped" w
      FileWrite $4 "1"
      FileClose $4
      System::Call 'kernel32::TerminateProcess(p r2, i 1) i'
      System::Call 'kernel32::WaitForSingleObject(p r2, i 5000) i'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2) i'
  ${Else}
    ; The process cannot be opened: its window's going is what can be waited for.
    StrCpy $3 0
    ${Do}
      FindWindow $0 "${WINDOW_CLASS}"
      ${If} $0 = 0
      ${OrIf} $3 >= 150
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_TARV ""
!insertmacro CLOSE_RUNNING_TARV "un."

; Removes what a list of this setup names in $INSTDIR (files, then folders once empty), and nothing else.
; A line that could leave the folder (.., a drive, a leading separator) is skipped.
!macro REMOVE_LISTED UN
Function ${UN}RemoveListed
  ClearErrors
  FileOpen $0 "$INSTDIR\${LIST_NAME}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $0 $1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} "$1" $1
    StrCpy $2 $1 2
    StrCpy $3 $1 "" 2
    ; $4: 1 while the path stays inside the folder.
    StrCpy $4 1
    StrCpy $5 $3 1
    ${If} $3 == ""
    ${OrIf} $5 == "\"
    ${OrIf} $5 == "/"
      StrCpy $4 0
    ${EndIf}
    StrLen $6 $3
    StrCpy $7 0
    ${Do}
      ${If} $4 = 0
      ${OrIf} $7 >= $6
        ${Break}
      ${EndIf}
      StrCpy $5 $3 2 $7
      ${If} $5 == ".."
        StrCpy $4 0
      ${EndIf}
      StrCpy $5 $3 1 $7
      ${If} $5 == ":"
        StrCpy $4 0
      ${EndIf}
      IntOp $7 $7 + 1
    ${Loop}
    ${If} $4 = 1
      ${If} $2 == "F "
        Delete "$INSTDIR\$3"
      ${ElseIf} $2 == "D "
        RMDir "$INSTDIR\$3"
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
FunctionEnd
!macroend
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

; The Start menu entry carries the program's notification identity, so the system names its toasts.
Function SetShortcutIdentity
  Exch $R0
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  System::Call 'ole32::CoCreateInstance(g "${CLSID_ShellLink}", p 0, i 1, g "${IID_IShellLinkW}", *p .r1) i .r0'
  ${If} $0 = 0
    System::Call '$1->0(g "${IID_IPersistFile}", *p .r2) i .r0'
    ${If} $0 = 0
      System::Call '$2->5(w R0, i 2) i .r0'
      ${If} $0 = 0
        System::Call '$1->0(g "${IID_IPropertyStore}", *p .r3) i .r0'
        ${If} $0 = 0
          System::Call '*(g "${PKEY_AppUserModel_ID}", i 5) p .r4'
          System::Call '*(&w64 "${APP_ID}") p .r5'
          ; PROPVARIANT: VT_LPWSTR (31), three reserved words, the text's address, the rest of the union.
          System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r5, p 0) p .r6'
          System::Call '$3->6(p r4, p r6) i .r0'
          ${If} $0 = 0
            System::Call '$3->7() i .r0'
          ${EndIf}
          ${If} $0 = 0
            System::Call '$2->6(p 0, i 1) i .r0'
          ${EndIf}
          System::Free $6
          System::Free $5
          System::Free $4
          System::Call '$3->2() i'
        ${EndIf}
      ${EndIf}
      System::Call '$2->2() i'
    ${EndIf}
    System::Call '$1->2() i'
  ${EndIf}
  ${If} $0 <> 0
    DetailPrint "The Start menu entry has no notification identity ($0)."
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R0
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${APP_NAME} needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetShellVarContext current
  StrCpy $Update 0
  StrCpy $NoDesktop 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/VERYSILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/TARVUPDATE" $1
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NODESKTOP" $1
  ${IfNot} ${Errors}
    StrCpy $NoDesktop 1
  ${EndIf}
  ; An update goes where the installed program is, unless /D= chose a folder; only a folder this setup
  ; made (the program with its packaged flag) is taken from the uninstall entry.
  ${If} $INSTDIR == "$LOCALAPPDATA\Programs\${APP_NAME}"
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 != ""
    ${AndIf} ${FileExists} "$1\${APP_EXE}"
    ${AndIf} ${FileExists} "$1\packaged"
      StrCpy $INSTDIR $1
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${APP_NAME}"
  SectionIn RO
  Call CloseRunningTarv
  ; The files of the version installed before go first: none of them outlives this one.
  ${If} ${FileExists} "$INSTDIR\packaged"
    Call RemoveListed
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
!ifdef LOADER_DIR
  File "${LOADER_DIR}\WebView2Loader.dll"
!endif
  File "/oname=${LIST_NAME}" "${FILE_LIST}"
  ; The packaged flag: this copy is the installed program (not a development run).
  FileOpen $0 "$INSTDIR\packaged" w
  FileWrite $0 "${VERSION}"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
  Push "$SMPROGRAMS\${APP_NAME}.lnk"
  Call SetShortcutIdentity
  ; A silent install has no last page: its Desktop shortcut is made here, unless declined. An update leaves
  ; the Desktop as the user has it.
  ${If} ${Silent}
  ${AndIf} $Update <> 1
  ${AndIf} $NoDesktop <> 1
    Call MakeDesktopShortcut
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The extension's bridge for the browsers present now and installed later.
  ${If} $Update <> 1
  ${AndIf} ${FileExists} "$INSTDIR\bridge\${HOST_NAME}.json"
    !insertmacro BRIDGE_KEYS WRITE_BRIDGE_KEY
  ${EndIf}
SectionEnd

Function MakeDesktopShortcut
  CreateShortcut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
FunctionEnd

; /NODESKTOP given to a setup that shows its pages: the box starts unticked.
Function FinishShow
  ${If} $NoDesktop = 1
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} 0 0
  ${EndIf}
FunctionEnd

; The setup runs with the user's own rights: the program is started as any program the user starts.
Function LaunchTarv
  Exec '"$INSTDIR\${APP_EXE}"'
FunctionEnd

Function .onInstSuccess
  ${If} $Update = 1
    Call LaunchTarv
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $KeepData 1
  StrCpy $AskKeepData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $KeepData 0
    Return
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/KEEPDATA" $1
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ; A silent removal shows no page and keeps the data.
  StrCpy $AskKeepData 1
FunctionEnd

; Leaving the confirmation page (the user pressed Uninstall): whether the data stays.
Function un.AskKeepData
  ${If} $AskKeepData = 1
    MessageBox MB_YESNO|MB_ICONQUESTION "Keep your ${APP_NAME} settings, history and presets?" /SD IDYES IDYES keep
    StrCpy $KeepData 0
  keep:
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.CloseRunningTarv
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  ; What the program registered for the user: the bridge, start with Windows, "Open with", the
  ; notification identity and the Explorer context menu of each file type.
  !insertmacro BRIDGE_KEYS DELETE_BRIDGE_KEY
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "Software\Classes\Applications\${APP_EXE}"
  Push "Software\Classes\Applications"
  Call un.DeleteEmptyKeys
  DeleteRegKey HKCU "Software\Classes\AppUserModelId\${APP_ID}"
  Push "Software\Classes\AppUserModelId"
  Call un.DeleteEmptyKeys
  StrCpy $0 0
  ${Do}
    EnumRegKey $1 HKCU "${ASSOCIATIONS}" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    DeleteRegKey HKCU "${ASSOCIATIONS}\$1\shell\${CONTEXT_VERB}"
    Push "${ASSOCIATIONS}\$1\shell"
    Call un.DeleteEmptyKeys
    ; A file type left empty went from the list, and the next one took its place.
    EnumRegKey $2 HKCU "${ASSOCIATIONS}" $0
    ${If} $2 == $1
      IntOp $0 $0 + 1
    ${EndIf}
  ${Loop}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Push "${UNINSTALL_KEY}"
  Call un.DeleteEmptyKeys
  ; Only what this setup installed goes, and only from a folder that holds this program: a file of the
  ; user's own stays, and with it the folder.
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
  ${AndIf} ${FileExists} "$INSTDIR\packaged"
    Call un.RemoveListed
    Delete "$INSTDIR\${LIST_NAME}"
    Delete "$INSTDIR\packaged"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $KeepData = 0
    RMDir /r "$PROFILE\Documents\${APP_NAME}"
    ; The web view's own files (its cache and the page's storage).
    RMDir /r "$LOCALAPPDATA\${APP_NAME}"
  ${Else}
    ; What the program put beside the data is no data of the user's: the tools it installed on first use
    ; (Node.js, yt-dlp, gallery-dl) and its copy of the notification icon.
    RMDir /r "$PROFILE\Documents\${APP_NAME}\bin"
    Delete "$PROFILE\Documents\${APP_NAME}\tarv_notification_icon.png"
  ${EndIf}
SectionEnd
