; Tarv's Windows setup program, made with makensis (Debian's nsis) from the program's staged install folder:
;   makensis -DVERSION=1.2.3 -DSTAGE=<folder> -DOUTFILE=<Tarv-Setup-1.2.3.exe> [-DLOADER_DIR=<folder>] tarv.nsi
; STAGE holds tarv.exe and the folders beside it (the page, assets, tools, the extension bridge with its
; native-messaging manifest). LOADER_DIR names the folder of the web view's loader library
; (WebView2Loader.dll), a redistributable file taken at packaging time; without it the setup carries none.
;
; It installs for the machine under Program Files: the program files, the packaged flag beside tarv.exe,
; a Start menu entry and a Desktop shortcut, the uninstall entry, and the bridge's registry keys for the
; Chromium-family browsers. Switches besides makensis's own /S and /D=: /SILENT and /VERYSILENT install
; without a question, /SUPPRESSMSGBOXES answers every box with its default, /NORESTART is accepted (nothing
; needs a restart), /CLOSEAPPLICATIONS is what it always does (a running Tarv is closed, its stop announced
; so it is not counted as a crash), /TARVUPDATE starts Tarv again at the end and leaves the Desktop
; shortcut and the browsers' keys as they are. The uninstaller keeps the user's data unless asked
; (/PURGE when silent, the question otherwise; /KEEPDATA keeps it without asking).

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "WinMessages.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is required (-DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE is required (-DSTAGE=<the staged install folder>)"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tarv-Setup-${VERSION}.exe"
!endif

!define APP_NAME "Tarv"
!define APP_EXE "tarv.exe"
!define WINDOW_CLASS "TarvMainWindow"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarv"
!define HOST_NAME "com.tarvtools.tarv"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ASSOCIATIONS "Software\Classes\SystemFileAssociations"
!define CONTEXT_VERB "TarvMediaInfo"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
RequestExecutionLevel admin
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileDescription" "${APP_NAME} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${APP_NAME}"

Var Update      ; 1 with /TARVUPDATE
Var KeepData    ; uninstaller: 1 keeps the user's data folder

!define MUI_ICON "${STAGE}\assets\tarv.ico"
!define MUI_UNICON "${STAGE}\assets\tarv.ico"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchAsUser
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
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
!macroend

; A running Tarv is closed before its files are replaced or removed; its stop is announced first (the stop
; flag of its telemetry folder), so its next start does not count it as a crash.
!macro CLOSE_RUNNING_TARV UN
Function ${UN}CloseRunningTarv
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    CreateDirectory "$PROFILE\Documents\${APP_NAME}\telemetry"
    FileOpen $1 "$PROFILE\Documents\${APP_NAME}\telemetry\stopped" w
    FileWrite $1 "1"
    FileClose $1
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /T /IM ${APP_EXE}'
  Pop $1
  ; The files stay locked until the process has gone.
  StrCpy $2 0
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 = 0
    ${OrIf} $2 >= 50
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_TARV ""
!insertmacro CLOSE_RUNNING_TARV "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${APP_NAME} needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  StrCpy $Update 0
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
  ; An update goes where the installed program is, unless /D= chose a folder.
  ${If} $INSTDIR == "$PROGRAMFILES64\${APP_NAME}"
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 != ""
      StrCpy $INSTDIR $1
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${APP_NAME}"
  SectionIn RO
  Call CloseRunningTarv
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
!ifdef LOADER_DIR
  File "${LOADER_DIR}\WebView2Loader.dll"
!endif
  ; The packaged flag: this copy is the installed program (not a development run).
  FileOpen $0 "$INSTDIR\packaged" w
  FileWrite $0 "${VERSION}"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
  ${If} $Update <> 1
    CreateShortcut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The extension's bridge for the browsers present now and installed later.
  ${If} $Update <> 1
  ${AndIf} ${FileExists} "$INSTDIR\bridge\${HOST_NAME}.json"
    !insertmacro BRIDGE_KEYS WRITE_BRIDGE_KEY
  ${EndIf}
SectionEnd

; The program runs as the signed-in user, never with the setup's rights: the shell starts it.
Function LaunchAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${APP_EXE}"'
FunctionEnd

Function .onInstSuccess
  ${If} $Update = 1
    Call LaunchAsUser
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  StrCpy $KeepData 1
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
  MessageBox MB_YESNO|MB_ICONQUESTION "Keep your ${APP_NAME} settings, history and presets?" /SD IDYES IDYES keep
  StrCpy $KeepData 0
keep:
FunctionEnd

Section "Uninstall"
  Call un.CloseRunningTarv
  SetShellVarContext all
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  ; What the program registered for the user: the bridge, start with Windows, "Open with", the
  ; notification identity and the Explorer context menu of each file type.
  !insertmacro BRIDGE_KEYS DELETE_BRIDGE_KEY
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "Software\Classes\Applications\${APP_EXE}"
  DeleteRegKey HKCU "Software\Classes\AppUserModelId\Tarv.Tarv"
  StrCpy $0 0
  ${Do}
    EnumRegKey $1 HKCU "${ASSOCIATIONS}" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    DeleteRegKey HKCU "${ASSOCIATIONS}\$1\shell\${CONTEXT_VERB}"
    IntOp $0 $0 + 1
  ${Loop}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Only a folder that holds this program is emptied.
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
  ${AndIf} ${FileExists} "$INSTDIR\packaged"
    RMDir /r "$INSTDIR"
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  ${If} $KeepData = 0
    RMDir /r "$PROFILE\Documents\${APP_NAME}"
  ${EndIf}
SectionEnd
