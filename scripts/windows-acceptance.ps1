<#
.SYNOPSIS
  The acceptance run of tolvane-runas on a real Windows 10/11 x64 machine.

.DESCRIPTION
  Run it twice. First from the folder that holds tolvane-runas.exe,
  tolvane-acceptance-sample.exe, phantom_importer.exe, phantom_loader.exe,
  their signatures and development-certificate.txt (the Windows build puts
  them, the planted folder and this script into build/windows/src):

    1. from an elevated console (Run as administrator): copies the run's
       files into C:\tolvane-acceptance (readable by both accounts, outside
       any profile; what was copied is unblocked), installs the service and
       checks the service, the socket, its access rules, the event-log
       source, a stop and start, a reinstall while a handle of the
       service is held, as the Services console holds one, and a reinstall
       with a ProgramFiles variable and one with a SystemDrive variable of
       the user (HKCU\Environment) that name a folder the user can write,
       and one standing in System32;
    2. from a normal console of a standard user, the copy in
       C:\tolvane-acceptance (powershell -ExecutionPolicy Bypass -File
       C:\tolvane-acceptance\windows-acceptance.ps1): runs the signed sample
       through exec (standard input, output and error, CHANNEL, non-ASCII
       text on the console, Ctrl+C, a process the program leaves behind,
       console programs on a pseudoconsole: a line read, non-ASCII text,
       Ctrl+C, a choice prompt, a password, a resize, cmd's non-ASCII
       names), checks that a half request head gets 408 and a half body 400 in
       time, what a folder closed to the user tells (the elevated phase
       makes it: C:\tolvane-acceptance-closed), that an unsigned program
       is refused, and that a DLL the program imports and no system holds,
       put into the working directory, never loads; installs again from a
       folder with a non-ASCII name and uninstalls from the installed copy,
       then installs again before the restart (the folder left for the
       restart's deletion taken back from it) and uninstalls once more
       (each answering the elevation prompt once); with the service gone,
       checks who answers at the socket: the user makes
       C:\Run\tolvane-runas, a server of an administrator there (one more
       elevation prompt, which also removes the folders the service left)
       is refused by the user's is-installed and exec and a server of the
       user's own is not; and ends with the clean-up.

  Every check prints one line, PASS or FAIL and its name, and the run ends
  with a summary; the exit code is the number of failed checks.

  The sample's words start other programs, so a signed sample is a SYSTEM
  shell wherever a runner that trusts its signature is installed. The run
  therefore goes only against a runner whose built-in certificate is the
  development certificate of the build that made the sample (its
  fingerprint is in development-certificate.txt beside this script; a build
  with a certificate of its own signs no sample and writes no such file),
  and it leaves nothing behind: the standard user's run ends by starting
  this script elevated with -CleanUp (one more elevation prompt), which
  removes the share, C:\tolvane-acceptance, the closed folder, the
  samples in Program Files and, with the service gone, the socket's
  folders; an elevated run that fails removes them itself.
  Run it with 64-bit PowerShell (the one in System32).

.PARAMETER SigningKey
  A PEM private key for the runner's built-in certificate, for the elevated
  run: the copies in C:\tolvane-acceptance are signed again with it, and so
  is the sample padded to 96 MiB, whose signature alone stays (needs
  openssl.exe on the PATH, as Git for Windows brings it); otherwise the
  signatures made by the build are used. The standard user's run cannot
  write there and refuses it.

.PARAMETER NonInteractive
  Leaves out the one check that asks the operator (whether the console
  shows the non-ASCII line correctly).

.PARAMETER CleanUp
  From an elevated console: removes what the runs left (the share, the
  folders and the signed files) and nothing else.
#>
param(
  [string]$SigningKey = '',
  [switch]$NonInteractive,
  [switch]$CleanUp
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$Here = Split-Path -Parent $MyInvocation.MyCommand.Path
$Runner = Join-Path $Here 'tolvane-runas.exe'
$Sample = Join-Path $Here 'tolvane-acceptance-sample.exe'
$Work = Join-Path $env:TEMP 'tolvane-acceptance'
# Where the elevated phase puts the run's files for the standard user: both
# accounts can read it, and it lies in no profile. It is also shared (read
# only) as \\localhost\tolvane-acceptance, for the check of a working
# directory on a share.
# The root of the system's own drive (C:\), as the runner takes it: never
# $env:SystemDrive, which a user can set and which names the current
# directory of that drive, not its root.
$SystemDriveRoot = [System.IO.Path]::GetPathRoot([Environment]::SystemDirectory)
$Shared = Join-Path $SystemDriveRoot 'tolvane-acceptance'
$ShareName = 'tolvane-acceptance'
# The Program Files known folder, where install puts its copy: never
# $env:ProgramFiles, which a user can set for their own processes (the test
# of that is Test-UserProgramFilesVariable).
$ProgramFilesFolder = [Environment]::GetFolderPath('ProgramFiles')
$InstalledCopy = Join-Path $ProgramFilesFolder 'tolvane-runas\tolvane-runas.exe'
$SocketDirectory = Join-Path $SystemDriveRoot 'Run\tolvane-runas'
$SocketFile = Join-Path $SocketDirectory 'runas.socket'
$RunFolder = Split-Path -Parent $SocketDirectory
# A folder that only SYSTEM and Administrators may open, with one file in it
# (made by the elevated phase, removed by the clean-up).
$Closed = Join-Path $SystemDriveRoot 'tolvane-acceptance-closed'
$SourceKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\tolvane-runas'
# The fingerprint of the development certificate that signed the samples
# (`tolvane-runas version` prints the runner's in the same form).
$DevelopmentCertificate = Join-Path $Here 'development-certificate.txt'
# A DLL that no system holds (it leaves tolvane-phantom-loaded beside itself
# when it loads) and the signed programs that need it: the importer imports
# it, the loader loads it by its bare name and prints its PATH.
$PhantomDll = Join-Path $Here 'planted\tolvane-phantom.dll'
$PhantomImporter = Join-Path $Here 'phantom_importer.exe'
$PhantomLoader = Join-Path $Here 'phantom_loader.exe'
# The sample installed where only administrators write.
$InstalledSampleFolder = Join-Path $ProgramFilesFolder 'tolvane-acceptance'
$InstalledSample = Join-Path $InstalledSampleFolder 'tolvane-acceptance-sample.exe'
# The same sample under a path of more than 260 characters (MAX_PATH), where
# only administrators write.
$LongFolder = Join-Path $InstalledSampleFolder ((1..6 | ForEach-Object { 'a-folder-of-forty-characters-for-long-' + $_ }) -join '\')
$LongSample = Join-Path $LongFolder 'tolvane-acceptance-sample.exe'
# The line the sample writes with the word "text" (UTF-8 in the sample).
$SampleText = 'Gr' + [char]0xFC + [char]0xDF + 'e J' + [char]0xFC + 'rgen ' + [char]0x3B1 + [char]0x3B2 +
  [char]0x3B3 + ' ' + [char]0x65E5 + [char]0x672C + ' ' + [char]0xD83D + [char]0xDE05
$Utf8 = New-Object System.Text.UTF8Encoding($false)

$script:Passed = 0
$script:Failed = 0

# Runs one check: the script block returns normally when the check holds
# and throws (Assert-That) with the reason when it does not.
function Test-Step {
  param([string]$Name, [scriptblock]$Check)
  try {
    & $Check | Out-Null
    Write-Host "PASS $Name"
    $script:Passed++
  } catch {
    Write-Host "FAIL $Name ($($_.Exception.Message))"
    $script:Failed++
  }
}

function Assert-That {
  param([bool]$Condition, [string]$Reason)
  if (-not $Condition) { throw $Reason }
}

# One command-line word, quoted so that the usual splitting gives it back.
function Format-Argument {
  param([string]$Word)
  if ($Word.Length -gt 0 -and $Word -notmatch '[\s"]') { return $Word }
  $escaped = $Word -replace '(\\*)"', '$1$1\"'
  $escaped = $escaped -replace '(\\+)$', '$1$1'
  return '"' + $escaped + '"'
}

# The start of `Path` with `Arguments` (one command-line text) in
# `WorkingDirectory`, not through the shell, its standard error redirected
# and read as UTF-8.
function New-StartInfo {
  param([string]$Path, [string]$Arguments, [string]$WorkingDirectory)
  $info = New-Object System.Diagnostics.ProcessStartInfo
  $info.FileName = $Path
  $info.Arguments = $Arguments
  $info.WorkingDirectory = $WorkingDirectory
  $info.UseShellExecute = $false
  $info.RedirectStandardError = $true
  $info.StandardErrorEncoding = $Utf8
  return $info
}

# Starts a program with its standard streams redirected (UTF-8 both ways),
# feeds it $InputText and returns its exit code, output and error output.
function Invoke-Program {
  param(
    [string]$Path,
    [string[]]$Arguments = @(),
    [string]$InputText = '',
    [string]$WorkingDirectory = $Here
  )
  $info = New-StartInfo $Path ((@($Arguments | ForEach-Object { Format-Argument $_ })) -join ' ') $WorkingDirectory
  $info.RedirectStandardInput = $true
  $info.RedirectStandardOutput = $true
  $info.StandardOutputEncoding = $Utf8
  $process = [System.Diagnostics.Process]::Start($info)
  $out = $process.StandardOutput.ReadToEndAsync()
  $err = $process.StandardError.ReadToEndAsync()
  $bytes = $Utf8.GetBytes($InputText)
  $process.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)
  $process.StandardInput.Close()
  $process.WaitForExit()
  return [pscustomobject]@{ ExitCode = $process.ExitCode; Out = $out.Result; Err = $err.Result }
}

# Starts a program that goes on while the script works, its standard error
# (UTF-8) redirected for reading later, with `Variables` set in its
# environment; returns the process.
function Start-InBackground {
  param([string]$Path, [string]$Arguments, [string]$WorkingDirectory, [hashtable]$Variables)
  $info = New-StartInfo $Path $Arguments $WorkingDirectory
  foreach ($name in $Variables.Keys) { $info.EnvironmentVariables[$name] = $Variables[$name] }
  return [System.Diagnostics.Process]::Start($info)
}

# Runs a program on this console (no redirection) and returns its exit code.
function Invoke-OnConsole {
  param([string]$Path, [string[]]$Arguments = @(), [string]$WorkingDirectory = $Here)
  $process = Start-Process -FilePath $Path -ArgumentList (@($Arguments | ForEach-Object { Format-Argument $_ })) `
    -WorkingDirectory $WorkingDirectory -NoNewWindow -Wait -PassThru
  return $process.ExitCode
}

# Sends the service a request cut short (the sample's `Word`) and checks
# that the answer's status line is `Status`, within the time limit.
function Assert-CutShortAnswer {
  param([string]$Word, [string]$Status)
  $watch = [System.Diagnostics.Stopwatch]::StartNew()
  $r = Invoke-Program $Sample @($Word, $SocketFile)
  $watch.Stop()
  Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
  Assert-That ($r.Out -eq "$Status`n") "answer was '$($r.Out)'"
  Assert-That ($watch.Elapsed.TotalSeconds -lt 25) "the answer came after $([int]$watch.Elapsed.TotalSeconds) s"
}

# Runs `exec SAMPLE handles FILE` from a detached caller whose standard
# handles are all null or all INVALID_HANDLE_VALUE (`None`: null, invalid)
# and checks that the program got the null device for each.
function Assert-NullDeviceForCallerWithout {
  param([string]$None)
  $report = Join-Path $Work "handles-$None.txt"
  Remove-Item -LiteralPath $report -ErrorAction SilentlyContinue
  $r = Invoke-Program $Sample @('without-handles', $None, $Runner, 'exec', $Sample, 'handles', $report)
  Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
  $seen = [System.IO.File]::ReadAllText($report, $Utf8)
  Assert-That ($seen -eq 'stdin=nul stdout=nul stderr=nul') "the program saw '$seen'"
}

function Test-Administrator {
  $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
  $principal = New-Object Security.Principal.WindowsPrincipal($identity)
  return $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

# The state of the service (RUNNING, STOPPED, STARTPENDING, ...) as the
# service manager reports it through Get-Service (sc.exe's text is
# localized), or the text "absent" when it is not installed.
function Get-ServiceState {
  $service = Get-Service -Name 'tolvane-runas' -ErrorAction SilentlyContinue
  if ($null -eq $service) { return 'absent' }
  return $service.Status.ToString().ToUpperInvariant()
}

function Wait-ServiceState {
  param([string]$Wanted)
  for ($i = 0; $i -lt 20; $i++) {
    if ((Get-ServiceState) -eq $Wanted) { return $true }
    Start-Sleep -Milliseconds 500
  }
  return $false
}

# Rights nobody but SYSTEM and Administrators may hold on the socket
# directory and on the socket file.
$ChangingRights = [System.Security.AccessControl.FileSystemRights]'Delete, DeleteSubdirectoriesAndFiles, ChangePermissions, TakeOwnership, WriteAttributes, WriteExtendedAttributes'
# SYSTEM and Administrators by their SIDs: account names are localized.
$Trusted = @('S-1-5-18', 'S-1-5-32-544')
$SidType = [System.Security.Principal.SecurityIdentifier]

function Assert-Protected {
  param([string]$Path)
  $acl = Get-Acl -LiteralPath $Path
  $owner = $acl.GetOwner($SidType).Value
  Assert-That ($Trusted -contains $owner) "owner of $Path is $owner"
  Assert-That $acl.AreAccessRulesProtected "the access rules of $Path are inherited"
  foreach ($rule in $acl.GetAccessRules($true, $true, $SidType)) {
    if ($rule.AccessControlType -ne 'Allow') { continue }
    $who = $rule.IdentityReference.Value
    if ($Trusted -contains $who) { continue }
    Assert-That (($rule.FileSystemRights -band $ChangingRights) -eq 0) "$who may change $Path ($($rule.FileSystemRights))"
  }
}

# Nothing beside the executable loads into it (an administrator may start it
# from a download folder): it imports only KnownDLLs and loads every other
# library from System32. A copy runs from a folder holding DLLs planted
# under the names of non-KnownDLLs it uses (copies of version.dll, which
# export nothing those names would); `version` must run, and a local-daemon
# started there must hold no module from outside System32 but the copy
# itself. That local-daemon runs with the defaults of the machine (no
# variable moves its socket), so the service is stopped while it serves and
# started again afterwards. Run from 64-bit PowerShell (the module list of
# a 64-bit process); a security product that injects a DLL of its own shows
# here as a module from elsewhere.
function Test-PlantedLibraries {
  Test-Step 'a DLL planted beside a copy of the executable is not loaded' {
    $folder = Join-Path $SystemDriveRoot 'tolvane-planted'
    Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $copy = Join-Path $folder 'tolvane-runas.exe'
    Copy-Item -LiteralPath $Runner -Destination $copy -Force
    $system = [Environment]::SystemDirectory
    foreach ($name in @('mswsock.dll', 'bcrypt.dll', 'crypt32.dll', 'userenv.dll', 'secur32.dll', 'cryptbase.dll',
                        'wldp.dll', 'version.dll', 'dnsapi.dll', 'iphlpapi.dll', 'profapi.dll', 'sspicli.dll')) {
      Copy-Item -LiteralPath (Join-Path $system 'version.dll') -Destination (Join-Path $folder $name) -Force
    }
    $r = Invoke-Program $copy @('version') -WorkingDirectory $folder
    Assert-That ($r.ExitCode -eq 0) "version: exit code $($r.ExitCode): $($r.Err)"
    Stop-Service -Name 'tolvane-runas'
    $daemon = $null
    try {
      Assert-That (Wait-ServiceState 'STOPPED') "the service did not stop: $(Get-ServiceState)"
      $daemon = Start-InBackground $copy 'local-daemon' $folder @{}
      for ($i = 0; $i -lt 40 -and -not (Test-Path -LiteralPath $SocketFile); $i++) { Start-Sleep -Milliseconds 250 }
      Assert-That (Test-Path -LiteralPath $SocketFile) "local-daemon made no socket: $($daemon.StandardError.ReadToEnd())"
      Assert-That (-not (Test-Path -LiteralPath (Join-Path $folder 'Run'))) "local-daemon made Run in its current directory"
      $outside = @($daemon.Modules | Where-Object {
          $_.FileName -ne $copy -and -not $_.FileName.StartsWith($system + '\', [StringComparison]::OrdinalIgnoreCase)
        } | ForEach-Object { $_.FileName })
      Assert-That ($outside.Count -eq 0) "modules from outside System32: $($outside -join ', ')"
    } finally {
      if ($null -ne $daemon) {
        Stop-Process -Id $daemon.Id -Force -ErrorAction SilentlyContinue
        $daemon.WaitForExit(10000) | Out-Null
      }
      Start-Service -Name 'tolvane-runas'
      Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
    Assert-That (Wait-ServiceState 'RUNNING') "the service did not start again: $(Get-ServiceState)"
  }
}

# What install copies is the executable that runs: a standard user installs
# from a folder of their own while a second thread of this script keeps
# swapping a file of the user's (not a program) with the executable there,
# by renames. The installed copy must be the genuine executable's bytes, or
# the install must fail; it is never the user's file.
function Get-FileDigest {
  param([string]$Path)
  $sha = [System.Security.Cryptography.SHA256]::Create()
  try { return [BitConverter]::ToString($sha.ComputeHash([System.IO.File]::ReadAllBytes($Path))) } finally { $sha.Dispose() }
}

function Test-InstallFromRenamedFolder {
  Test-Step 'install from a folder the user renames into copies the running executable' {
    $folder = Join-Path $Work 'renamed-into'
    Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $copy = Join-Path $folder 'tolvane-runas.exe'
    $own = Join-Path $folder 'own.exe'
    $aside = Join-Path $folder 'aside.exe'
    $stop = Join-Path $folder 'stop'
    Copy-Item -LiteralPath $Runner -Destination $copy -Force
    [System.IO.File]::WriteAllText($own, 'the user''s own file, not a program')
    # The processes of that name already there (the running service).
    $before = @([System.Diagnostics.Process]::GetProcessesByName('tolvane-runas') | ForEach-Object { $_.Id })
    $installer = Start-InBackground $copy 'install' $folder @{}
    # The swaps begin once the elevated instance runs (a process of that
    # name that was not there before and is not the one started here).
    $swapper = [powershell]::Create()
    $swapper.AddScript({
        param($exe, $own, $aside, $stop, $known)
        $elevated = $false
        while (-not $elevated -and -not [System.IO.File]::Exists($stop)) {
          $elevated = @([System.Diagnostics.Process]::GetProcessesByName('tolvane-runas') |
            Where-Object { $known -notcontains $_.Id }).Count -gt 0
        }
        while (-not [System.IO.File]::Exists($stop)) {
          try { [System.IO.File]::Move($exe, $aside) } catch { }
          try { [System.IO.File]::Move($own, $exe) } catch { }
          try { [System.IO.File]::Move($exe, $own) } catch { }
          try { [System.IO.File]::Move($aside, $exe) } catch { }
        }
      }).AddArgument($copy).AddArgument($own).AddArgument($aside).AddArgument($stop).AddArgument(
        @($before + $installer.Id)) | Out-Null
    $running = $swapper.BeginInvoke()
    try {
      $err = $installer.StandardError.ReadToEnd()
      $installer.WaitForExit()
    } finally {
      [System.IO.File]::WriteAllText($stop, '')
      $swapper.EndInvoke($running) | Out-Null
      $swapper.Dispose()
    }
    if ($installer.ExitCode -eq 0) {
      Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
      Assert-That ((Get-FileDigest $InstalledCopy) -eq (Get-FileDigest $Runner)) 'the installed copy is not the executable that ran'
    } else {
      # A refusal is allowed: the running image could not be confirmed.
      Write-Host "  (the install failed, which is allowed here: $($err.Trim()))"
    }
  }
}

# A ProgramFiles variable in HKCU\Environment, which any unelevated process
# of the user may write, names a folder the user can write; install, run
# with it in its environment as well (as a console started after the change
# has it), still puts the service's executable into the Program Files known
# folder. The user's earlier value comes back afterwards, also on failure.
function Test-UserProgramFilesVariable {
  Test-Step 'a ProgramFiles variable of the user does not move the installation' {
    Invoke-InstallWithUserVariable 'ProgramFiles' (Join-Path $Work 'user-program-files') {
      param($folder)
      $imagePath = (Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services\tolvane-runas').ImagePath
      Assert-That ($imagePath -eq ('"' + $InstalledCopy + '" daemon')) "ImagePath is $imagePath, not under $ProgramFilesFolder"
      Assert-That (-not (Test-Path -LiteralPath (Join-Path $folder 'tolvane-runas'))) "install made tolvane-runas in $folder"
    }
  }
}

# Sets the user variable `Name` (HKCU\Environment) to the new folder
# `Folder`, runs install with it in its environment too, checks that it
# succeeded and the service runs, then runs `Check` with the folder; the
# user's earlier value comes back and the folder goes, also on failure.
function Invoke-InstallWithUserVariable {
  param([string]$Name, [string]$Folder, [scriptblock]$Check)
  New-Item -ItemType Directory -Force -Path $Folder | Out-Null
  $before = [Environment]::GetEnvironmentVariable($Name, 'User')
  [Environment]::SetEnvironmentVariable($Name, $Folder, 'User')
  try {
    Assert-That ([Environment]::GetEnvironmentVariable($Name, 'User') -eq $Folder) "the variable $Name was not set"
    $installer = Start-InBackground $Runner 'install' $Here @{ $Name = $Folder }
    $err = $installer.StandardError.ReadToEnd()
    $installer.WaitForExit()
    Assert-That ($installer.ExitCode -eq 0) "exit code $($installer.ExitCode): $($err.Trim())"
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
    & $Check $Folder
  } finally {
    [Environment]::SetEnvironmentVariable($Name, $before, 'User')
    Remove-Item -LiteralPath $Folder -Recurse -Force -ErrorAction SilentlyContinue
  }
}

# --- The socket's folders and file: a chain folder that is not the
# administrators' own is moved aside by install, and the socket file's own
# rights. The socket file is an AF_UNIX socket (a reparse point) that Get-Acl
# cannot open: the sample prints its SDDL through a handle opened with
# FILE_FLAG_OPEN_REPARSE_POINT, and the SIDs are compared, never account
# names.
# The socket file's DACL: protected (the flags hold P; SetSecurityInfo adds
# AI, auto-inherited, which says nothing of the entries) and these entries,
# in any order, none inherited.
$SocketFileEntries = @('(A;;FA;;;SY)', '(A;;FA;;;BA)', '(A;;0x12008f;;;WD)')
$script:InstallErr = ''

# Before install: the socket folder is given to BUILTIN\Users (as if a user
# had made it before the first install), with a file in it.
function Set-ForeignSocketDirectory {
  New-Item -ItemType Directory -Force -Path $SocketDirectory | Out-Null
  [System.IO.File]::WriteAllText((Join-Path $SocketDirectory 'planted.txt'), 'a user was here')
  & icacls.exe $SocketDirectory /setowner '*S-1-5-32-545' | Out-Null
  Assert-That ($LASTEXITCODE -eq 0) "icacls /setowner exit code $LASTEXITCODE"
}

function Test-SocketChain {
  Test-Step 'install moved aside a socket folder that was not the administrators own' {
    $parent = Split-Path -Parent $SocketDirectory
    $aside = @([System.IO.Directory]::GetDirectories($parent, 'tolvane-runas.untrusted-*'))
    Assert-That ($aside.Count -ge 1) "nothing named tolvane-runas.untrusted-* in $parent"
    $planted = @($aside | Where-Object { Test-Path -LiteralPath (Join-Path $_ 'planted.txt') })
    Assert-That ($planted.Count -ge 1) 'the moved folder lost its file'
    Assert-That (-not (Test-Path -LiteralPath (Join-Path $SocketDirectory 'planted.txt'))) 'the file is still in the socket folder'
    $owner = (& $Sample sddl $SocketDirectory) -join ''
    Assert-That ($owner -match '^O:(SY|BA)') "the new socket folder reads $owner"
    # Install ran in this elevated console: its log records went to its
    # standard error (the service's own go to the event log).
    Assert-That ($script:InstallErr -like '*WARN moved aside a socket directory*') "install said: $($script:InstallErr)"
    foreach ($folder in $aside) { Remove-Item -LiteralPath $folder -Recurse -Force }
  }
}

# The socket file's owner and DACL, through the sample's reparse-point open.
function Assert-SocketFileDacl {
  $sddl = (& $Sample sddl $SocketFile) -join ''
  Assert-That ($LASTEXITCODE -eq 0) "sample sddl exit code $LASTEXITCODE"
  Assert-That ($sddl -match '^O:(SY|BA)') "owner in $sddl"
  $dacl = $sddl.Substring($sddl.IndexOf('D:'))
  $parsed = [regex]::Match($dacl, '^D:([A-Z]*)((?:\([^()]*\))*)$')
  Assert-That $parsed.Success "DACL $dacl is not one SDDL DACL"
  Assert-That ($parsed.Groups[1].Value.Contains('P')) "DACL $dacl is not protected (no P among its flags)"
  $entries = @([regex]::Matches($parsed.Groups[2].Value, '\([^()]*\)') | ForEach-Object { $_.Value })
  $missing = @($SocketFileEntries | Where-Object { $entries -notcontains $_ })
  $extra = @($entries | Where-Object { $SocketFileEntries -notcontains $_ })
  Assert-That (($missing.Count -eq 0) -and ($extra.Count -eq 0) -and ($entries.Count -eq $SocketFileEntries.Count)) `
    "DACL $dacl; missing: $($missing -join ''); more: $($extra -join '')"
}

# The signature, made by the build, of the sample padded with zeros to
# 96 MiB; New-PaddedSample pads a copy of the sample the same way.
$PaddedSignature = 'tolvane-acceptance-sample-96m.sign'
function New-PaddedSample {
  param([string]$Path)
  Copy-Item -LiteralPath $Sample -Destination $Path -Force
  $stream = [System.IO.File]::Open($Path, 'Open', 'ReadWrite')
  try { $stream.SetLength(96MB) } finally { $stream.Close() }
}

# Copies the run's files into $Shared, readable by Users and changeable by
# SYSTEM and Administrators only, unblocks them (a download carries the mark
# of the web, which SmartScreen and the elevation prompt look at), shares
# the folder read-only, and from here on runs those copies.
function Copy-RunFiles {
  New-Item -ItemType Directory -Force -Path $Shared | Out-Null
  & icacls.exe $Shared /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' '*S-1-5-32-545:(OI)(CI)RX' | Out-Null
  Assert-That ($LASTEXITCODE -eq 0) "icacls exit code $LASTEXITCODE"
  if ($Here -ne $Shared) {
    foreach ($name in @('tolvane-runas.exe', 'tolvane-acceptance-sample.exe', 'tolvane-acceptance-sample.exe.sign',
                        $PaddedSignature, 'phantom_importer.exe', 'phantom_importer.exe.sign',
                        'phantom_loader.exe', 'phantom_loader.exe.sign', 'development-certificate.txt',
                        'windows-acceptance.ps1')) {
      Copy-Item -LiteralPath (Join-Path $Here $name) -Destination (Join-Path $Shared $name) -Force
    }
    New-Item -ItemType Directory -Force -Path (Join-Path $Shared 'planted') | Out-Null
    Copy-Item -LiteralPath $PhantomDll -Destination (Join-Path $Shared 'planted\tolvane-phantom.dll') -Force
  }
  Get-ChildItem -LiteralPath $Shared -Recurse -File | Unblock-File
  $script:Here = $Shared
  $script:Runner = Join-Path $Shared 'tolvane-runas.exe'
  $script:Sample = Join-Path $Shared 'tolvane-acceptance-sample.exe'
  $script:PhantomDll = Join-Path $Shared 'planted\tolvane-phantom.dll'
  $script:PhantomImporter = Join-Path $Shared 'phantom_importer.exe'
  $script:PhantomLoader = Join-Path $Shared 'phantom_loader.exe'
  # Signed again here, where the elevated run may write (the standard
  # user's run may not); for the padded sample, a padded copy is signed and
  # removed, as the build does, and only its signature stays.
  if ($SigningKey -ne '') {
    $padded = Join-Path $Shared 'tolvane-acceptance-sample-96m.tmp'
    try {
      New-PaddedSample $padded
      foreach ($signed in @(@($Sample, "$Sample.sign"), @($PhantomImporter, "$PhantomImporter.sign"),
                            @($PhantomLoader, "$PhantomLoader.sign"), @($padded, (Join-Path $Shared $PaddedSignature)))) {
        & openssl dgst -sha256 -sign $SigningKey -out $signed[1] $signed[0]
        if ($LASTEXITCODE -ne 0) { throw "openssl could not sign $($signed[0])" }
      }
    } finally {
      Remove-Item -LiteralPath $padded -Force -ErrorAction SilentlyContinue
    }
  }
  if ($null -eq (Get-SmbShare -Name $ShareName -ErrorAction SilentlyContinue)) {
    $everyone = ([System.Security.Principal.SecurityIdentifier]'S-1-1-0').Translate([System.Security.Principal.NTAccount]).Value
    New-SmbShare -Name $ShareName -Path $Shared -ReadAccess $everyone | Out-Null
  }
}

# --- The socket's folders under the system drive's root -------------------
# The chain's root is the root directory of the system's drive (C:\), taken
# from the system, never from the SystemDrive variable (a user can set it in
# HKCU\Environment, and C: alone names the current directory of drive C,
# System32 for a service): install started in System32, as an elevated
# console often stands, makes no Run folder there, and with a SystemDrive
# variable of the user's naming a folder the user can write, the socket is
# still the one under C:\. The user's earlier value comes back afterwards.
function Test-SocketRoot {
  Test-Step 'install standing in System32 makes no Run folder there' {
    $system = [Environment]::SystemDirectory
    $stray = Join-Path $system 'Run'
    Assert-That (-not (Test-Path -LiteralPath $stray)) "$stray is there before install"
    $r = Invoke-Program $Runner @('install') -WorkingDirectory $system
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
    Assert-That (-not (Test-Path -LiteralPath $stray)) "install made $stray"
    Assert-That (Test-Path -LiteralPath $SocketFile) "$SocketFile is missing"
  }
  Test-Step 'a SystemDrive variable of the user does not move the socket' {
    Invoke-InstallWithUserVariable 'SystemDrive' (Join-Path $Work 'user-system-drive') {
      param($folder)
      Assert-That (Test-Path -LiteralPath $SocketFile) "$SocketFile is missing"
      Assert-That (-not (Test-Path -LiteralPath (Join-Path $folder 'Run'))) "install made Run in $folder"
      Assert-Protected $SocketDirectory
    }
  }
}
# --- end of the block of the socket's folders --------------------------------

# --- Before anything: 64-bit PowerShell and the development certificate ----
# A 32-bit PowerShell sees SysWOW64 as System32 and another Program Files,
# and lists no 64-bit module. The samples are signed for the development
# certificate of the build that made them: their words start other
# programs, and the run refuses a runner that carries any other certificate.
# True when both hold.
function Test-RunPreconditions {
  Test-Step 'PowerShell runs as a 64-bit process' {
    $shell = Join-Path ([Environment]::SystemDirectory) 'WindowsPowerShell\v1.0\powershell.exe'
    Assert-That ([Environment]::Is64BitProcess) "this PowerShell ($PSHOME) is a 32-bit process; run $shell"
  }
  Test-Step 'the runner carries the development certificate that signed the samples' {
    Assert-That (Test-Path -LiteralPath $DevelopmentCertificate) ("no $DevelopmentCertificate`: the build has a " +
      'certificate of its own and signs no sample; run the acceptance with a development build')
    $expected = ([System.IO.File]::ReadAllText($DevelopmentCertificate)).Trim()
    $r = Invoke-Program $Runner @('version')
    Assert-That ($r.ExitCode -eq 0) "version: exit code $($r.ExitCode): $($r.Err)"
    $lines = @($r.Out -split "`n" | ForEach-Object { $_.Trim() })
    Assert-That ($lines -contains $expected) "the runner's certificate is not the development one ($($r.Out.Trim()); the samples' is $expected)"
  }
  return $script:Failed -eq 0
}
# --- end of the block before anything ----------------------------------------

# --- Clean-up: no share, folder or signed sample stays ----------------------
# The elevated run leaves its files for the standard user's run only when it
# passed; the standard user's run ends, whatever happened, by removing its
# own files and starting this script elevated with -CleanUp, which removes
# the rest; then it checks that nothing is left.
function Remove-RunFiles {
  if ($null -ne (Get-SmbShare -Name $ShareName -ErrorAction SilentlyContinue)) {
    Remove-SmbShare -Name $ShareName -Force | Out-Null
  }
  foreach ($folder in @($InstalledSampleFolder, $Closed, $Shared, (Join-Path $SystemDriveRoot 'tolvane-planted'), $Work)) {
    # The extended form: the long-path sample lies deeper than MAX_PATH.
    if (Test-Path -LiteralPath $folder) { & cmd.exe /d /c rmdir /s /q ('\\?\' + $folder) | Out-Null }
  }
  # Without the service its socket's folders serve nothing: those it left,
  # or a standard user's that the run made there, go (C:\Run only when
  # nothing else is in it).
  if ((Get-ServiceState) -eq 'absent') {
    if (Test-Path -LiteralPath $SocketDirectory) { & cmd.exe /d /c rmdir /s /q $SocketDirectory | Out-Null }
    if ((Test-Path -LiteralPath $RunFolder) -and @(Get-ChildItem -LiteralPath $RunFolder -Force).Count -eq 0) {
      Remove-Item -LiteralPath $RunFolder -Force
    }
  }
}

function Invoke-ElevatedCleanUp {
  Write-Host '--- the clean-up: the next step shows the elevation prompt once: answer Yes.'
  Remove-Item -LiteralPath $Work -Recurse -Force -ErrorAction SilentlyContinue
  Test-Step 'the run left no share, folder or signed sample behind' {
    $shell = Join-Path ([Environment]::SystemDirectory) 'WindowsPowerShell\v1.0\powershell.exe'
    $arguments = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Format-Argument $PSCommandPath), '-CleanUp')
    $cleaner = Start-Process -FilePath $shell -ArgumentList $arguments -Verb RunAs -Wait -PassThru
    Assert-That ($cleaner.ExitCode -eq 0) "the clean-up ended with $($cleaner.ExitCode)"
    foreach ($left in @($Shared, $InstalledSampleFolder, $Closed, $Work, "\\localhost\$ShareName")) {
      Assert-That (-not (Test-Path -LiteralPath $left)) "$left is still there"
    }
    if ((Get-ServiceState) -eq 'absent') {
      Assert-That (-not (Test-Path -LiteralPath $SocketDirectory)) "$SocketDirectory is still there without the service"
    }
  }
}
# --- end of the clean-up block -----------------------------------------------

function Exit-WithSummary {
  Write-Host ''
  Write-Host "SUMMARY: $($script:Passed) passed, $($script:Failed) failed"
  exit $script:Failed
}

function Install-Phase {
  Write-Host '--- elevated console: install and the service'
  Test-Step 'the run files are copied where both accounts can read them, unblocked' { Copy-RunFiles }
  Test-Step 'a socket folder of BUILTIN\Users is in place before install' { Set-ForeignSocketDirectory }
  Test-Step 'install from an elevated console' {
    $r = Invoke-Program $Runner @('install')
    $script:InstallErr = $r.Err
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
  }
  Test-Step 'the service manager shows the service running' {
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
  }
  # Recovery and error control, read from the service's registry key (the
  # form the manager keeps them in): a normal error control, three restarts
  # (SC_ACTION_RESTART is 1) after 5, 5 and 60 s, the count reset after a
  # day, and a stop with an exit code counted as a failure.
  Test-Step 'the service restarts when it fails' {
    $key = Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services\tolvane-runas'
    Assert-That ($key.ErrorControl -eq 1) "ErrorControl $($key.ErrorControl)"
    Assert-That ($key.FailureActionsOnNonCrashFailures -eq 1) "FailureActionsOnNonCrashFailures $($key.FailureActionsOnNonCrashFailures)"
    $b = [byte[]]$key.FailureActions
    Assert-That ($b.Length -ge 44) "FailureActions holds $($b.Length) bytes"
    Assert-That ([BitConverter]::ToUInt32($b, 0) -eq 86400) "reset period $([BitConverter]::ToUInt32($b, 0))"
    Assert-That ([BitConverter]::ToUInt32($b, 12) -eq 3) "$([BitConverter]::ToUInt32($b, 12)) actions"
    $delays = @(5000, 5000, 60000)
    for ($i = 0; $i -lt 3; $i++) {
      $type = [BitConverter]::ToUInt32($b, 20 + 8 * $i)
      $delay = [BitConverter]::ToUInt32($b, 24 + 8 * $i)
      Assert-That (($type -eq 1) -and ($delay -eq $delays[$i])) "action $i is type $type after $delay ms"
    }
  }
  Test-Step 'the installed copy is in Program Files' {
    Assert-That (Test-Path -LiteralPath $InstalledCopy) "$InstalledCopy is missing"
  }
  Test-Step 'the socket file exists' {
    Assert-That (Test-Path -LiteralPath $SocketFile) "$SocketFile is missing"
  }
  Test-Step 'the socket directory is protected' {
    Assert-Protected $SocketDirectory
  }
  Test-Step 'the socket file is protected' { Assert-SocketFileDacl }
  Test-SocketChain
  Test-ProgramsFolderOfAUser
  Test-Step 'the event-log source is registered' {
    Assert-That (Test-Path $SourceKey) "$SourceKey is missing"
    Assert-That ([System.Diagnostics.EventLog]::SourceExists('tolvane-runas')) 'SourceExists is false'
  }
  # A stop closes and removes the socket; the start binds it again and
  # serves (a /run of the sample through the socket itself: an
  # administrator's own exec and is-installed never ask the service).
  Test-Step 'a stop and a start of the service bind its socket again' {
    Stop-Service -Name 'tolvane-runas'
    Assert-That (Wait-ServiceState 'STOPPED') "state after the stop $(Get-ServiceState)"
    Assert-That (-not (Test-Path -LiteralPath $SocketFile)) "$SocketFile is still there after the stop"
    Start-Service -Name 'tolvane-runas'
    Assert-That (Wait-ServiceState 'RUNNING') "state after the start $(Get-ServiceState)"
    $r = Invoke-Program $Sample @('run-with-stdin', $SocketFile, $Sample, '18446744073709551615')
    Assert-That ($r.Out -eq "HTTP/1.1 200 OK | `n") "answer was '$($r.Out)'"
  }
  Test-StopWhileAPipeIsFull
  # The Services console holds a handle of the service: the old one is only
  # marked for deletion until that handle closes, and install waits for it.
  Test-Step 'reinstall while a handle of the service is held, as the Services console holds one' {
    $holder = Start-Process -FilePath $Sample -ArgumentList @('hold-service', 'tolvane-runas', '3000') -PassThru -WindowStyle Hidden
    Start-Sleep -Milliseconds 500
    $r = Invoke-Program $Runner @('install')
    $holder.WaitForExit(10000) | Out-Null
    Assert-That ($holder.ExitCode -eq 0) "the holder could not open the service (exit code $($holder.ExitCode))"
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
  }
  Test-UserProgramFilesVariable
  Test-SocketRoot
  Test-Step 'a folder closed to users is made, with one file in it' {
    Remove-Item -LiteralPath $Closed -Recurse -Force -ErrorAction SilentlyContinue
    New-Item -ItemType Directory -Force -Path $Closed | Out-Null
    Copy-Item -LiteralPath $Sample -Destination (Join-Path $Closed 'present.exe') -Force
    & icacls.exe $Closed /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' | Out-Null
    Assert-That ($LASTEXITCODE -eq 0) "icacls exit code $LASTEXITCODE"
  }
  # The program's place: a program where only administrators write runs in
  # place (the user phase checks it).
  Test-Step 'the sample is installed in Program Files' {
    New-Item -ItemType Directory -Force -Path $InstalledSampleFolder | Out-Null
    Copy-Item -LiteralPath $Sample -Destination $InstalledSample -Force
    Copy-Item -LiteralPath "$Sample.sign" -Destination "$InstalledSample.sign" -Force
    Assert-That (Test-Path -LiteralPath "$InstalledSample.sign") "$InstalledSample.sign is missing"
  }
  Test-Step 'the sample is installed under a path longer than MAX_PATH' {
    # robocopy makes the folders and copies whatever the length; 0 to 7 mean
    # success.
    & robocopy.exe $Here $LongFolder 'tolvane-acceptance-sample.exe' 'tolvane-acceptance-sample.exe.sign' /NJH /NJS /NP | Out-Null
    Assert-That ($LASTEXITCODE -lt 8) "robocopy exit code $LASTEXITCODE"
    Assert-That ($LongSample.Length -gt 260) "the path has only $($LongSample.Length) characters"
  }
  Test-PlantedLibraries
  Write-Host 'Now run, from a normal console of a standard user:'
  Write-Host "  powershell -ExecutionPolicy Bypass -File $(Join-Path $Shared 'windows-acceptance.ps1')"
}

# What opening a file for reading gives this user: "opened", or the name of
# the exception's innermost cause.
function Get-OpenOutcome {
  param([string]$Path)
  try {
    [System.IO.File]::OpenRead($Path).Dispose()
    return 'opened'
  } catch {
    $e = $_.Exception
    while ($null -ne $e.InnerException) { $e = $e.InnerException }
    return $e.GetType().Name
  }
}

# --- A DLL from the working directory or PATH -------------------------------
# After the program's folder and the system folders, the loader searches the
# current directory (the caller's working directory) and PATH. The signed
# phantom_importer imports tolvane-phantom.dll, which no system holds: with
# the DLL in the working directory the caller names, and beside the program
# in the user's folder, the service refuses it (403, naming the DLL) and the
# DLL never loads (it leaves tolvane-phantom-loaded beside itself when it
# does). phantom_loader, which imports system DLLs only, prints the PATH it
# got: every folder in it is one only SYSTEM, Administrators and
# TrustedInstaller can change.
$PhantomRefusal = 'remote respond 403: verify executable sign: the program imports tolvane-phantom.dll, which is ' +
  'neither in the system folders nor beside the program in a folder that only administrators can change'
$TrustedInstaller = 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'
$FolderChangingRights = [System.Security.AccessControl.FileSystemRights]'CreateFiles, AppendData, Delete, DeleteSubdirectoriesAndFiles, ChangePermissions, TakeOwnership, WriteAttributes, WriteExtendedAttributes'

# Whether only SYSTEM, Administrators and TrustedInstaller can change the
# folder or put a file into it (CREATOR OWNER and entries for children only
# left aside).
function Assert-AdministratorsOnlyFolder {
  param([string]$Path)
  $acl = Get-Acl -LiteralPath $Path
  $owner = $acl.GetOwner($SidType).Value
  Assert-That (($Trusted + $TrustedInstaller) -contains $owner) "owner of $Path is $owner"
  foreach ($rule in $acl.GetAccessRules($true, $true, $SidType)) {
    if ($rule.AccessControlType -ne 'Allow') { continue }
    if ($rule.PropagationFlags -band [System.Security.AccessControl.PropagationFlags]::InheritOnly) { continue }
    $who = $rule.IdentityReference.Value
    if ((($Trusted + $TrustedInstaller) -contains $who) -or $who -eq 'S-1-3-0') { continue }
    Assert-That (($rule.FileSystemRights -band $FolderChangingRights) -eq 0) "$who may change $Path ($($rule.FileSystemRights))"
  }
}

function Test-PlantedImports {
  Test-Step 'exec: a DLL the program imports and no system holds, in the working directory and beside it, never loads' {
    Assert-That (Test-Path -LiteralPath $PhantomDll) "$PhantomDll is missing"
    $folder = Join-Path $Work 'phantom'
    $working = Join-Path $folder 'working'
    New-Item -ItemType Directory -Force -Path $working | Out-Null
    $copy = Join-Path $folder 'phantom_importer.exe'
    Copy-Item -LiteralPath $PhantomImporter -Destination $copy -Force
    Copy-Item -LiteralPath "$PhantomImporter.sign" -Destination "$copy.sign" -Force
    foreach ($place in @($folder, $working)) {
      Copy-Item -LiteralPath $PhantomDll -Destination (Join-Path $place 'tolvane-phantom.dll') -Force
      Remove-Item -LiteralPath (Join-Path $place 'tolvane-phantom-loaded') -ErrorAction SilentlyContinue
    }
    $r = Invoke-Program $Runner @('exec', $copy) -WorkingDirectory $working
    foreach ($place in @($folder, $working)) {
      Assert-That (-not (Test-Path -LiteralPath (Join-Path $place 'tolvane-phantom-loaded'))) "the DLL loaded from $place"
    }
    Assert-That ($r.ExitCode -eq 128) "exit code $($r.ExitCode): $($r.Out) $($r.Err)"
    Assert-That ($r.Err.StartsWith($PhantomRefusal)) "error output was '$($r.Err)'"
  }
  Test-Step 'exec: the program gets only PATH folders that only administrators can change' {
    $r = Invoke-Program $Runner @('exec', $PhantomLoader) -WorkingDirectory $Work
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    $lines = @($r.Out -split "`n")
    Assert-That ($lines[0] -eq 'absent') "the loader found tolvane-phantom.dll: '$($r.Out)'"
    $entries = @($lines[1] -split ';' | Where-Object { $_ -ne '' })
    # The service's PATH always holds System32, which the judgement keeps.
    $system = [Environment]::SystemDirectory
    Assert-That (@($entries | Where-Object { $_.TrimEnd('\') -eq $system }).Count -gt 0) "no $system in '$($lines[1])'"
    foreach ($entry in $entries) { Assert-AdministratorsOnlyFolder $entry }
  }
}
# --- end of the block of a DLL from the working directory or PATH -----------

# --- The pseudoconsole (exec on a console) --------------------------------
# The sample's word `console` plays a terminal: it runs the runner on a
# pseudoconsole of its own, types into it and keeps all that the terminal
# would show. The runner's standard handles are then a console, so the
# service runs the program on a pseudoconsole of its own, whose VT stream
# the runner shows on its console. What arrives is read as the screen's
# text: VT sequences left out, a cursor move forward as its blanks.
function Get-VisibleText {
  param([string]$Vt)
  $blanks = [System.Text.RegularExpressions.MatchEvaluator] {
      param($m)
      $n = 1
      if ($m.Groups[1].Value -ne '') { $n = [int]$m.Groups[1].Value }
      return ' ' * $n
    }
  $text = [regex]::Replace($Vt, '\x1b\[(\d*)C', $blanks)
  $text = [regex]::Replace($text, '\x1b\][^\x07\x1b]*(\x07|\x1b\\)', '')
  $text = [regex]::Replace($text, '\x1b\[[0-9;?<=>]*[ -/]*[@-~]', '')
  return [regex]::Replace($text, '\x1b[@-Z\\-_]', '')
}

# Runs the runner with `Words` on the sample's terminal, typing `Typed`
# (\w waits 2 s, \r is Enter, \c is Ctrl+C); its exit code and the text
# shown.
function Invoke-OnPseudoConsole {
  param([string]$Typed, [string[]]$Words)
  $screen = Join-Path $Work 'pseudoconsole-screen.txt'
  Remove-Item -LiteralPath $screen -ErrorAction SilentlyContinue
  $r = Invoke-Program $Sample (@('console', $screen, $Typed, $Runner) + $Words)
  $vt = ''
  if (Test-Path -LiteralPath $screen) { $vt = [System.IO.File]::ReadAllText($screen, $Utf8) }
  return [pscustomobject]@{ ExitCode = $r.ExitCode; Shown = (Get-VisibleText $vt); Err = $r.Err }
}

function Test-PseudoConsole {
  Write-Host '--- normal console: console programs through exec on a pseudoconsole'
  Test-Step 'pseudoconsole: a line read with ReadConsoleW arrives as typed' {
    $line = 'h' + [char]0xE9 + 'llo w' + [char]0xF6 + 'rld ' + [char]0x65E5
    $r = Invoke-OnPseudoConsole "\w$line\r" @('exec', $Sample, 'readline')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Shown.Contains("got [$line]")) "the screen showed '$($r.Shown)'"
  }
  Test-Step 'pseudoconsole: non-ASCII text through WriteConsoleW, a surrogate pair included' {
    $r = Invoke-OnPseudoConsole '' @('exec', $Sample, 'wide')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Shown.Contains($SampleText)) "the screen showed '$($r.Shown)'"
  }
  Test-Step 'pseudoconsole: non-ASCII text of the C runtime in the console code page' {
    $r = Invoke-OnPseudoConsole '' @('exec', $Sample, 'crt')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    $text = 'Gr' + [char]0xFC + [char]0xDF + 'e caf' + [char]0xE9
    Assert-That ($r.Shown.Contains($text)) "the screen showed '$($r.Shown)'"
  }
  Test-Step 'pseudoconsole: Ctrl+C ends the program with STATUS_CONTROL_C_EXIT through run' {
    $r = Invoke-OnPseudoConsole '\w\c' @('run', $Sample, 'ctrlc-wait')
    Assert-That ($r.Shown.Contains('ready')) "the screen showed '$($r.Shown)'"
    Assert-That ($r.ExitCode -eq -1073741510) "exit code $($r.ExitCode) (0xC000013A is -1073741510): $($r.Err)"
  }
  Test-Step 'pseudoconsole: a choice prompt answered' {
    $r = Invoke-OnPseudoConsole '\wn' @('run', $Sample, 'spawn', 'choice.exe', '/c', 'yn', '/m', 'Go on')
    Assert-That ($r.Shown.Contains('Go on')) "the screen showed '$($r.Shown)'"
    Assert-That ($r.ExitCode -eq 2) "choice ended with $($r.ExitCode) (n is 2): $($r.Err)"
  }
  Test-Step 'pseudoconsole: a password read without echo' {
    $r = Invoke-OnPseudoConsole '\wsecret\r' @('exec', $Sample, 'password')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Shown.Contains('length 6')) "the screen showed '$($r.Shown)'"
    Assert-That (-not $r.Shown.Contains('secret')) "the password was echoed: '$($r.Shown)'"
  }
  Test-Step 'pseudoconsole: a resize of the console reaches the program' {
    # \s makes the terminal 100x40: the runner sees its console's window
    # change and passes the size on, and the program's pseudoconsole follows.
    $r = Invoke-OnPseudoConsole '\w\s' @('exec', $Sample, 'size-wait')
    Assert-That ($r.Shown.Contains('size 120x30')) "the screen showed '$($r.Shown)'"
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode) (4: the program's console kept its size): $($r.Err)"
    Assert-That ($r.Shown.Contains('resized 100x40')) "the screen showed '$($r.Shown)'"
  }
  Test-Step 'pseudoconsole: cmd prints non-ASCII file names' {
    $folder = Join-Path $Work 'names'
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $name = 'Gr' + [char]0xFC + [char]0xDF + 'e-' + [char]0x3B1 + [char]0x3B2 + [char]0x3B3 + '-' + [char]0x65E5 + [char]0x672C + '.txt'
    [System.IO.File]::WriteAllText((Join-Path $folder $name), 'x')
    $r = Invoke-OnPseudoConsole '' @('exec', $Sample, 'spawn', 'cmd.exe', '/d', '/c', 'dir', '/b', $folder)
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Shown.Contains($name)) "the screen showed '$($r.Shown)'"
  }
}
# --- end of the pseudoconsole block -----------------------------------------

# --- The programs folder: a socket folder whose rights were merely reset
# (an administrator made it by hand and it inherited "Authenticated Users:
# Modify" from C:\) keeps what a user put in it; a programs folder of a
# user's, a junction or a file named programs is moved aside at the
# service's start, which goes on, and the new one is the service's own.
# Stopped for it, the service releases the folders it holds.
$JunctionTarget = Join-Path $SystemDriveRoot 'tolvane-acceptance-junction-target'
function Assert-ProgramsMovedAside {
  param([string]$Kind)
  $programs = Join-Path $SocketDirectory 'programs'
  Stop-Service -Name 'tolvane-runas'
  Assert-That (Wait-ServiceState 'STOPPED') "state after the stop $(Get-ServiceState)"
  & icacls.exe $SocketDirectory /inheritance:e /grant '*S-1-5-11:(OI)(CI)M' | Out-Null
  Assert-That ($LASTEXITCODE -eq 0) "icacls exit code $LASTEXITCODE"
  Remove-Item -LiteralPath $programs -Recurse -Force -ErrorAction SilentlyContinue
  switch ($Kind) {
    'folder' {
      New-Item -ItemType Directory -Force -Path $programs | Out-Null
      [System.IO.File]::WriteAllText((Join-Path $programs 'planted.txt'), 'a user was here')
      & icacls.exe $programs /setowner '*S-1-5-32-545' | Out-Null
    }
    'junction' {
      New-Item -ItemType Directory -Force -Path $JunctionTarget | Out-Null
      & icacls.exe $JunctionTarget /grant '*S-1-5-32-545:(OI)(CI)M' | Out-Null
      New-Item -ItemType Junction -Path $programs -Target $JunctionTarget | Out-Null
    }
    'file' { [System.IO.File]::WriteAllText($programs, 'a user was here') }
  }
  $since = [DateTime]::Now
  Start-Service -Name 'tolvane-runas'
  Assert-That (Wait-ServiceState 'RUNNING') "state after the start $(Get-ServiceState)"
  $aside = @([System.IO.Directory]::GetFileSystemEntries($SocketDirectory, 'programs.untrusted-*'))
  Assert-That ($aside.Count -ge 1) "nothing named programs.untrusted-* in $SocketDirectory"
  $attributes = [System.IO.File]::GetAttributes($programs)
  Assert-That (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -eq 0) "$programs is a reparse point"
  Assert-That (($attributes -band [System.IO.FileAttributes]::Directory) -ne 0) "$programs is no folder"
  $sddl = (& $Sample sddl $programs) -join ''
  Assert-That ($sddl -match '^O:(SY|BA)') "the new programs folder reads $sddl"
  # The DACL by its entries, whatever flags SetSecurityInfo adds (PAI).
  $entries = [string[]]@([regex]::Matches($sddl.Substring($sddl.IndexOf('D:')), '\([^)]*\)') | ForEach-Object { $_.Value })
  [Array]::Sort($entries)
  Assert-That (($entries -join '') -eq '(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)') "the new programs folder's DACL is $sddl"
  $moved = @(Get-WinEvent -ProviderName 'tolvane-runas' -MaxEvents 50 -ErrorAction Stop |
    Where-Object { $_.TimeCreated -ge $since -and $_.Message -like '*moved aside*programs*' })
  Assert-That ($moved.Count -ge 1) 'the service did not record what it moved aside'
  if ($Kind -eq 'junction') {
    $left = @(Get-ChildItem -LiteralPath $JunctionTarget -Force)
    Assert-That ($left.Count -eq 0) "$JunctionTarget holds $($left.Count) entries"
  }
  foreach ($entry in $aside) {
    $what = [System.IO.File]::GetAttributes($entry)
    if (($what -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
      # A junction goes itself, never what it leads to.
      [System.IO.Directory]::Delete($entry, $false)
    } else {
      Remove-Item -LiteralPath $entry -Recurse -Force
    }
  }
}
function Test-ProgramsFolderOfAUser {
  Test-Step 'the service starts with a folder of a user as its programs folder, which it moves aside' {
    Assert-ProgramsMovedAside 'folder'
  }
  Test-Step 'the service starts with a junction as its programs folder, which it moves aside unfollowed' {
    Assert-ProgramsMovedAside 'junction'
  }
  Test-Step 'the service starts with a file named programs, which it moves aside' {
    Assert-ProgramsMovedAside 'file'
  }
  Remove-Item -LiteralPath $JunctionTarget -Recurse -Force -ErrorAction SilentlyContinue
}
# --- end of the programs folder block ----------------------------------------

# --- Who answers at the socket: a client sends nothing to a server that is
# not the service. The socket's place is fixed (Run\tolvane-runas under the
# root of the system's drive), and before the first install anyone may make
# it: Authenticated Users may create folders in C:\. So with the service
# uninstalled, one elevated command removes the folders it left there (C:\Run
# only when nothing else is in it) and starts the sample's `serve` as an
# administrator, which binds as soon as the socket's folder exists; the
# standard user makes C:\Run\tolvane-runas; the user's is-installed and exec
# refuse that server, naming the socket and its owner, and the server gets
# no byte. A server of the user's own there is the user's business: it gets
# the request. The user removes the folders afterwards (the clean-up removes
# what is left while the service is absent).
$CurrentUser = [Security.Principal.WindowsIdentity]::GetCurrent().User

function Assert-MadeByThisUser {
  foreach ($folder in @($RunFolder, $SocketDirectory)) {
    Assert-That (Test-Path -LiteralPath $folder) "$folder is missing"
    $owner = (Get-Acl -LiteralPath $folder).GetOwner($SidType).Value
    Assert-That ($owner -eq $CurrentUser.Value) "$folder is owned by $owner, not by this user ($($CurrentUser.Value))"
  }
}

# Waits until the socket file is there (a server bound it); false when it
# did not come within `Seconds`.
function Wait-SocketFile {
  param([int]$Seconds)
  for ($i = 0; $i -lt 4 * $Seconds -and -not (Test-Path -LiteralPath $SocketFile); $i++) { Start-Sleep -Milliseconds 250 }
  return Test-Path -LiteralPath $SocketFile
}

function Test-WhoAnswers {
  Write-Host '--- normal console: who answers at the socket, with the service uninstalled'
  Write-Host 'The next step shows the elevation prompt once: answer Yes.'
  Test-Step 'who answers: a server of an administrator in a socket folder the user made is refused and gets no byte' {
    Assert-That ((Get-ServiceState) -eq 'absent') "state $(Get-ServiceState): the service still holds $SocketDirectory"
    $log = Join-Path $RunFolder 'served-by-an-administrator.txt'
    $command = (@($Sample, 'serve', $SocketFile, $log, '60', '2') | ForEach-Object { Format-Argument $_ }) -join ' '
    # Removed before the server starts and before this user makes anything:
    # the user waits below until the folder is gone.
    $left = Test-Path -LiteralPath $RunFolder
    if ($left) {
      $command = 'rmdir /s /q ' + (Format-Argument $SocketDirectory) + ' & rmdir ' + (Format-Argument $RunFolder) + ' & ' + $command
    }
    $shell = Join-Path ([Environment]::SystemDirectory) 'cmd.exe'
    $server = Start-Process -FilePath $shell -ArgumentList ('/d /s /c "' + $command + '"') -Verb RunAs -PassThru -WindowStyle Hidden
    try {
      for ($i = 0; $i -lt 240 -and (Test-Path -LiteralPath $RunFolder); $i++) { Start-Sleep -Milliseconds 250 }
      Assert-That (-not (Test-Path -LiteralPath $RunFolder)) "$RunFolder is still there: it holds more than the service's folders"
      # Without -Force: an error when the folder is there already.
      New-Item -ItemType Directory -Path $RunFolder | Out-Null
      New-Item -ItemType Directory -Path $SocketDirectory | Out-Null
      Assert-MadeByThisUser
      Assert-That (Wait-SocketFile 30) "the administrator's server made no socket (exit code $(if ($server.HasExited) { $server.ExitCode }))"
      # The refusal names the socket with its owner, and the first entry of
      # the path that is not the administrators' own: the socket file when
      # its owner is another account, else C:\Run, this user's.
      $sddl = (& $Sample sddl $SocketFile) -join ''
      Assert-That ($LASTEXITCODE -eq 0) "sample sddl exit code $LASTEXITCODE"
      $socketOwner = (New-Object System.Security.AccessControl.RawSecurityDescriptor($sddl)).Owner
      $ownerName = $socketOwner.Translate([System.Security.Principal.NTAccount]).Value
      $userName = $CurrentUser.Translate([System.Security.Principal.NTAccount]).Value
      $why = "$SocketFile is owned by $ownerName, not by SYSTEM or Administrators"
      if ($Trusted -contains $socketOwner.Value) { $why = "$RunFolder is owned by $userName, not by SYSTEM or Administrators" }
      $want = "refuse to send to the socket $SocketFile (owner $ownerName): $why"
      foreach ($words in @(@('is-installed'), @('exec', $Sample, 'exit', '0'))) {
        $r = Invoke-Program $Runner $words
        Assert-That ($r.ExitCode -eq 128) "$($words[0]): exit code $($r.ExitCode): $($r.Err)"
        Assert-That ($r.Err.Contains($want)) "$($words[0]): error output was '$($r.Err)', not '$want'"
      }
      Assert-That ($server.WaitForExit(30000)) "the administrator's server did not end"
      $served = @([System.IO.File]::ReadAllLines($log))
      Assert-That (($served -join '; ') -eq 'connection 0 bytes; connection 0 bytes') "the server got: $($served -join '; ')"
    } finally {
      # It ends by itself (60 s at most for each connection it waits for);
      # this user may not end an administrator's process.
      if (-not $server.HasExited) { $server.WaitForExit(150000) | Out-Null }
    }
  }
  Test-Step 'who answers: a server of the user in a socket folder the user made gets the request' {
    Assert-MadeByThisUser
    Remove-Item -LiteralPath $SocketFile -Force -ErrorAction SilentlyContinue
    $log = Join-Path $RunFolder 'served-by-the-user.txt'
    $words = @('serve', $SocketFile, $log, '60')
    $server = Start-InBackground $Sample ((@($words | ForEach-Object { Format-Argument $_ })) -join ' ') $Here @{}
    try {
      Assert-That (Wait-SocketFile 10) "the user's server made no socket: $(if ($server.HasExited) { $server.StandardError.ReadToEnd() })"
      $r = Invoke-Program $Runner @('is-installed')
      Assert-That ($server.WaitForExit(20000)) 'the server did not end'
      $served = [System.IO.File]::ReadAllText($log).Trim()
      Assert-That ($served -match '^connection [1-9][0-9]* bytes$') "the user's own server got: $served (is-installed: $($r.Err))"
    } finally {
      if (-not $server.HasExited) { Stop-Process -Id $server.Id -Force -ErrorAction SilentlyContinue }
    }
  }
  if (Test-Path -LiteralPath $RunFolder) {
    $owner = (Get-Acl -LiteralPath $RunFolder).GetOwner($SidType).Value
    if ($owner -eq $CurrentUser.Value) { & cmd.exe /d /c rmdir /s /q $RunFolder | Out-Null }
  }
}
# --- end of the who-answers block --------------------------------------------

# --- A caller that never reads a pseudoconsole's output: before Windows 11
# 24H2, closing a pseudoconsole waits for its host to write the last of its
# output, and a caller that holds its pipe's read end and never reads
# would hold the run for good. The sample asks for such a run itself, of
# its word `flood`, goes after 3 s and holds the read end unread; the
# service's record of the run (it comes as the run ends) must come while
# the caller still holds it.
function Test-UnreadConsole {
  Test-Step 'a caller that never reads the output of its pseudoconsole does not hold its run' {
    $since = [DateTime]::Now
    $words = @('unread-console', $SocketFile, $Sample, '90')
    $caller = Start-InBackground $Sample ((@($words | ForEach-Object { Format-Argument $_ })) -join ' ') $Here @{}
    try {
      $ended = @()
      for ($i = 0; $i -lt 60 -and $ended.Count -eq 0 -and -not $caller.HasExited; $i++) {
        Start-Sleep -Seconds 1
        $ended = @(Get-WinEvent -ProviderName 'tolvane-runas' -MaxEvents 50 -ErrorAction Stop |
          Where-Object { $_.TimeCreated -ge $since -and $_.Message -like "run*pid=$($caller.Id) *" })
      }
      Assert-That (-not $caller.HasExited) "the caller ended early: $($caller.StandardError.ReadToEnd())"
      Assert-That ($ended.Count -ge 1) 'no record of the run within 60 s while the caller held its pipe'
    } finally {
      Stop-Process -Id $caller.Id -Force -ErrorAction SilentlyContinue
    }
  }
}
# --- end of the unread-console block -----------------------------------------

# --- A caller whose output pipe nobody reads: the service's copies of a
# caller's handles are plain handles, and closing a handle never waits for
# the other end to read (only FlushFileBuffers waits for that); a program
# whose write waits on a full pipe ends when it is ended (TerminateProcess
# cancels its pending I/O, which the pipe's driver completes at once), so
# it is never let go. The sample asks for `flood` with its standard output
# and error on a named pipe of its own whose 4 KiB of buffer it never reads.
# The records of the caller's run since `Since` in the event log.
function Get-RunRecords {
  param([DateTime]$Since, [int]$CallerId)
  return @(Get-WinEvent -ProviderName 'tolvane-runas' -MaxEvents 50 -ErrorAction Stop |
    Where-Object { $_.TimeCreated -ge $Since -and $_.Message -like "run*pid=$CallerId *" })
}
# The record must say the program ended, with its exit code, not that it
# was let go.
function Assert-EndedRecord {
  param([object[]]$Records)
  Assert-That (@($Records).Count -ge 1) 'no record of the run'
  $text = $Records[0].Message
  Assert-That ($text -like '*status=200 exit_code=*') "the record reads '$text'"
  Assert-That ($text -notlike '*let go*') "the program was let go: '$text'"
}
# The caller goes after 3 s and holds the read end unread: the record comes
# while it still holds it, and the user is served meanwhile.
function Test-UnreadPipe {
  Test-Step 'a caller that never reads its output pipe does not hold its run, and is served meanwhile' {
    $since = [DateTime]::Now
    $words = @('unread-pipe', $SocketFile, $Sample, '3', '90')
    $caller = Start-InBackground $Sample ((@($words | ForEach-Object { Format-Argument $_ })) -join ' ') $Here @{}
    try {
      Start-Sleep -Seconds 1
      $r = Invoke-Program $Runner @('is-installed')
      Assert-That ($r.ExitCode -eq 0) "is-installed while the program waits on the pipe: exit code $($r.ExitCode): $($r.Err)"
      $ended = @()
      for ($i = 0; $i -lt 30 -and $ended.Count -eq 0 -and -not $caller.HasExited; $i++) {
        Start-Sleep -Seconds 1
        $ended = @(Get-RunRecords $since $caller.Id)
      }
      Assert-That (-not $caller.HasExited) "the caller ended early: $($caller.StandardError.ReadToEnd())"
      Assert-EndedRecord $ended
    } finally {
      Stop-Process -Id $caller.Id -Force -ErrorAction SilentlyContinue
    }
  }
}
# The service stops within seconds while a run waits on such a pipe, its
# caller still connected: the stop ends the program, and the run's record
# is written. An administrator's request (the sample's /ping) is answered
# meanwhile; the service is started again afterwards.
function Test-StopWhileAPipeIsFull {
  Test-Step 'the service stops within seconds while a program waits on an output pipe nobody reads' {
    $since = [DateTime]::Now
    $words = @('unread-pipe', $SocketFile, $Sample, '90', '30')
    $caller = Start-InBackground $Sample ((@($words | ForEach-Object { Format-Argument $_ })) -join ' ') $Here @{}
    try {
      Start-Sleep -Seconds 3
      Assert-That (-not $caller.HasExited) "the caller ended early: $($caller.StandardError.ReadToEnd())"
      $r = Invoke-Program $Sample @('ping', $SocketFile)
      Assert-That ($r.Out -eq "HTTP/1.1 204 No Content`n") "/ping while the program waits on the pipe: '$($r.Out)' $($r.Err)"
      $watch = [System.Diagnostics.Stopwatch]::StartNew()
      Stop-Service -Name 'tolvane-runas'
      Assert-That (Wait-ServiceState 'STOPPED') "state after the stop $(Get-ServiceState)"
      $watch.Stop()
      Assert-That ($watch.Elapsed.TotalSeconds -lt 10) "the stop took $([int]$watch.Elapsed.TotalSeconds) s"
      Assert-EndedRecord @(Get-RunRecords $since $caller.Id)
    } finally {
      Stop-Process -Id $caller.Id -Force -ErrorAction SilentlyContinue
      if ((Get-ServiceState) -ne 'RUNNING') { Start-Service -Name 'tolvane-runas' }
    }
    Assert-That (Wait-ServiceState 'RUNNING') "state after the start $(Get-ServiceState)"
  }
}
# --- end of the unread-pipe block --------------------------------------------

function User-Phase {
  Write-Host '--- normal console: exec through the service'
  New-Item -ItemType Directory -Force -Path $Work | Out-Null
  Test-Step 'the service runs' {
    Assert-That ((Get-ServiceState) -eq 'RUNNING') "state $(Get-ServiceState); run the elevated phase first"
  }
  # A standard user's is-installed connects and asks /ping (an
  # administrator's answers 0 without connecting).
  Test-Step 'is-installed connects for a standard user' {
    $r = Invoke-Program $Runner @('is-installed')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
  }
  Test-Step 'exec: the program runs as SYSTEM in session 0' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'identity')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "S-1-5-18 0`n") "the program ran as '$($r.Out)'"
  }
  # The service's records in the Application log, rendered through the
  # registered message file: the start, and the audit record of the run
  # just made, naming the program.
  Test-Step 'the records of the service are in the event log with readable messages' {
    $events = @(Get-WinEvent -ProviderName 'tolvane-runas' -MaxEvents 200 -ErrorAction Stop)
    $messages = @($events | ForEach-Object { $_.Message })
    Assert-That (@($messages | Where-Object { $null -eq $_ -or $_ -eq '' }).Count -eq 0) 'a record has no readable message'
    Assert-That (@($messages | Where-Object { $_ -like 'tolvane-runas started*' }).Count -gt 0) 'no record of the start'
    $leaf = Split-Path -Leaf $Sample
    Assert-That (@($messages | Where-Object { $_ -like "run *$leaf*" }).Count -gt 0) "no audit record of a run of $leaf"
  }
  Test-Step 'run: ends with the exit code of the program' {
    $r = Invoke-Program $Runner @('run', $Sample, 'exit', '7')
    Assert-That ($r.ExitCode -eq 7) "exit code $($r.ExitCode): $($r.Err)"
    $r = Invoke-Program $Runner @('run', $Sample, 'exit', '0')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
  }
  # Paths that would make the service (LocalSystem, which presents the
  # machine's credentials) reach another machine, a pipe or a stream of a
  # file are refused before anything is opened.
  Test-Step 'exec: a UNC program, a pipe and an alternate data stream are refused with 400' {
    foreach ($path in @('\\127.0.0.1\tolvane-none\x.exe', '\\.\pipe\tolvane-none', "$($Sample):stream")) {
      $r = Invoke-Program $Runner @('exec', $path, 'exit', '0')
      Assert-That ($r.ExitCode -eq 128) "$($path): exit code $($r.ExitCode)"
      Assert-That ($r.Err.StartsWith('remote respond 400: open executable: ')) "$($path): '$($r.Err)'"
    }
  }
  Test-Step 'exec: a working directory on a share is refused with 502' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'exit', '0') -WorkingDirectory "\\localhost\$ShareName"
    Assert-That ($r.ExitCode -eq 128) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Err.StartsWith('remote respond 502: start executable: ')) "error output was '$($r.Err)'"
    Assert-That ($r.Err.Contains('not a path on a local volume')) "error output was '$($r.Err)'"
  }
  Test-Step 'exec: standard input reaches the program, its output comes back' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'echo') -InputText "one`ntwo $SampleText`n"
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "one`ntwo $SampleText`n") "output was '$($r.Out)'"
  }
  Test-Step 'exec: standard error comes back apart from standard output' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'err', 'to standard error')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq 'out') "output was '$($r.Out)'"
    Assert-That ($r.Err -eq 'to standard error') "error output was '$($r.Err)'"
  }
  Test-Step 'exec: the CHANNEL handle reaches the program' {
    $file = Join-Path $Work 'channel.txt'
    $r = Invoke-Program $Sample @('call-with-channel', $file, $Runner, $Sample, "through $SampleText")
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    $written = [System.IO.File]::ReadAllText($file, $Utf8)
    Assert-That ($written -eq "through $SampleText") "the channel file holds '$written'"
  }
  Test-Step 'exec: non-ASCII output arrives as UTF-8' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'text')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "$SampleText`n") "output was '$($r.Out)'"
  }
  if (-not $NonInteractive) {
    Test-Step 'exec: non-ASCII text on the console' {
      $code = Invoke-OnConsole $Runner @('exec', $Sample, 'text')
      Assert-That ($code -eq 0) "exit code $code"
      Write-Host "The line above must read: $SampleText"
      $answer = Read-Host 'Does it (same letters, the last one a smiling face)? [y/n]'
      Assert-That ($answer -eq 'y') 'the operator saw something else'
    }
  }
  Test-Step 'exec: Ctrl+C at the client ends the program' {
    $pidFile = Join-Path $Work 'sample.pid'
    Remove-Item -LiteralPath $pidFile -ErrorAction SilentlyContinue
    $arguments = @('exec', $Sample, 'wait', $pidFile) | ForEach-Object { Format-Argument $_ }
    $client = Start-Process -FilePath $Runner -ArgumentList $arguments -PassThru
    # The file may exist before its number is written ([int] of nothing is
    # 0, and process 0 exists): wait until it holds a positive number.
    $programId = 0
    for ($i = 0; $i -lt 40 -and $programId -le 0; $i++) {
      Start-Sleep -Milliseconds 250
      $text = Get-Content -LiteralPath $pidFile -Raw -ErrorAction SilentlyContinue
      if ($null -ne $text -and $text.Trim() -match '^\d+$') { $programId = [int]$text.Trim() }
    }
    Assert-That ($programId -gt 0) 'the program did not start'
    Assert-That ($null -ne (Get-Process -Id $programId -ErrorAction SilentlyContinue)) 'the program is not running'
    $r = Invoke-Program $Sample @('ctrlc', "$($client.Id)")
    Assert-That ($r.ExitCode -eq 0) "Ctrl+C could not be sent (exit code $($r.ExitCode))"
    Assert-That ($client.WaitForExit(10000)) 'the client did not end'
    $gone = $false
    for ($i = 0; $i -lt 40 -and -not $gone; $i++) {
      $gone = $null -eq (Get-Process -Id $programId -ErrorAction SilentlyContinue)
      if (-not $gone) { Start-Sleep -Milliseconds 250 }
    }
    Assert-That $gone "the program $programId still runs"
  }
  # Each program runs in a job object of its own: what it starts ends with
  # it when its client goes away.
  Test-Step 'exec: a client killed with Stop-Process ends the program and the process it started' {
    $pidFile = Join-Path $Work 'tree.pid'
    Remove-Item -LiteralPath $pidFile -ErrorAction SilentlyContinue
    $arguments = @('exec', $Sample, 'tree', $pidFile) | ForEach-Object { Format-Argument $_ }
    $client = Start-Process -FilePath $Runner -ArgumentList $arguments -PassThru -WindowStyle Hidden
    $childId = 0
    for ($i = 0; $i -lt 40 -and $childId -le 0; $i++) {
      Start-Sleep -Milliseconds 250
      $text = Get-Content -LiteralPath $pidFile -Raw -ErrorAction SilentlyContinue
      if ($null -ne $text -and $text -match '^\d+$') { $childId = [int]$text }
    }
    Assert-That ($childId -gt 0) 'the program did not start its process'
    Stop-Process -Id $client.Id -Force
    $gone = $false
    for ($i = 0; $i -lt 40 -and -not $gone; $i++) {
      $gone = $null -eq (Get-Process -Id $childId -ErrorAction SilentlyContinue)
      if (-not $gone) { Start-Sleep -Milliseconds 250 }
    }
    Assert-That $gone "the process $childId that the program started still runs"
  }
  Test-Step 'exec: a process the program leaves behind does not hold exec on the console' {
    # The process left behind would hold the relay's pipe for 2 minutes (the
    # service ends it with the program's job); exec passes on what the
    # program wrote and returns when the program ends.
    $pidFile = Join-Path $Work 'behind.pid'
    Remove-Item -LiteralPath $pidFile -ErrorAction SilentlyContinue
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    $code = Invoke-OnConsole $Runner @('exec', $Sample, 'behind', $pidFile)
    $watch.Stop()
    for ($i = 0; $i -lt 40 -and -not (Test-Path -LiteralPath $pidFile); $i++) { Start-Sleep -Milliseconds 250 }
    if (Test-Path -LiteralPath $pidFile) {
      Stop-Process -Id ([int](Get-Content -LiteralPath $pidFile -Raw)) -Force -ErrorAction SilentlyContinue
    }
    Assert-That ($code -eq 0) "exit code $code"
    Assert-That ($watch.Elapsed.TotalSeconds -lt 60) "exec returned after $([int]$watch.Elapsed.TotalSeconds) s"
  }
  Test-PseudoConsole
  Test-UnreadConsole
  Test-UnreadPipe
  # The service's AF_UNIX socket: a timer on the connection loop ends the
  # wait for a head, a request's thread waits for its body with WSAPoll;
  # either answer comes about 10 s after the request was cut short.
  Test-Step 'a request head left unfinished is answered 408 within the time limit' {
    Assert-CutShortAnswer 'slowhead' 'HTTP/1.1 408 Request Timeout'
  }
  Test-Step 'a request body left unfinished is answered 400 within the time limit' {
    Assert-CutShortAnswer 'slowbody' 'HTTP/1.1 400 Bad Request'
  }
  # The bounds of one user on the AF_UNIX socket (Wine has none): a head
  # stops at 8 KiB, with the Date and Content-Length of every answer; the
  # connections one user holds at once stop at 512, counted by the SID of
  # the peer's token as the connection is accepted (the accept loop takes
  # the queue with accept() on the non-blocking listener, and lets go of a
  # client that has gone with WSAPoll and a peeking recv).
  Test-Step 'a head of more than 8 KiB is answered 431 with Date and Content-Length' {
    Assert-CutShortAnswer 'bighead' 'HTTP/1.1 431 Request Header Fields Too Large | Content-Type Date Content-Length Connection'
  }
  # The answers' writes stall once the socket's buffers are full; the
  # service closes the connection 10 s after (a timer on the loop, the
  # overlapped write cancelled by the close).
  Test-Step 'a client that reads none of its answers loses its connection' {
    $r = Invoke-Program $Sample @('unread', $SocketFile)
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "closed`n") "the connection was '$($r.Out)'"
  }
  Test-Step 'one connection beyond the 512 of one user is answered 429 at once' {
    $r = Invoke-Program $Sample @('connections', $SocketFile, '512')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "HTTP/1.1 429 Too Many Requests | too many connections of this user at once (512)`n") "answer was '$($r.Out)'"
    $r = Invoke-Program $Runner @('is-installed')
    Assert-That ($r.ExitCode -eq 0) "is-installed after the connections: exit code $($r.ExitCode): $($r.Err)"
  }
  # The service opens a program path as SYSTEM and answers differently for
  # a file that exists and one that does not. That tells a user nothing
  # Windows does not tell them: passing through a folder is not checked,
  # and opening an existing file that is closed to them is "access denied".
  Test-Step 'a closed folder: Windows itself tells the user which files exist, and the service no more' {
    Assert-That (Test-Path -LiteralPath $Closed) "$Closed is missing; run the elevated phase first"
    $present = Get-OpenOutcome (Join-Path $Closed 'present.exe')
    $absent = Get-OpenOutcome (Join-Path $Closed 'absent.exe')
    Assert-That ($present -eq 'UnauthorizedAccessException') "opening the file that exists gave $present"
    Assert-That ($absent -eq 'FileNotFoundException') "opening the missing file gave $absent"
    $r = Invoke-Program $Runner @('exec', (Join-Path $Closed 'present.exe'), 'exit', '0')
    Assert-That ($r.Err.StartsWith('remote respond 403: verify executable sign: ')) "the file that exists: '$($r.Err)'"
    $r = Invoke-Program $Runner @('exec', (Join-Path $Closed 'absent.exe'), 'exit', '0')
    Assert-That ($r.Err.StartsWith('remote respond 400: open executable: ')) "the missing file: '$($r.Err)'"
  }
  Test-Step 'exec: an unsigned program is refused with 403' {
    $unsigned = Join-Path $Work 'unsigned-sample.exe'
    Copy-Item -LiteralPath $Sample -Destination $unsigned -Force
    Remove-Item -LiteralPath "$unsigned.sign" -ErrorAction SilentlyContinue
    $r = Invoke-Program $Runner @('exec', $unsigned, 'exit', '0')
    Assert-That ($r.ExitCode -eq 128) "exit code $($r.ExitCode)"
    Assert-That ($r.Err.StartsWith('remote respond 403: verify executable sign: ')) "error output was '$($r.Err)'"
  }
  # The program's place: a program in a folder that the user may change
  # runs from a copy in a run folder of the service's own
  # (C:\Run\tolvane-runas\programs\run-...); one in Program Files runs
  # where it lies; every program starts with the image-load mitigations.
  Test-Step 'exec: a program in a user folder runs from a copy of its own' {
    $folder = Join-Path $Work 'copied'
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $copy = Join-Path $folder 'tolvane-acceptance-sample.exe'
    Copy-Item -LiteralPath $Sample -Destination $copy -Force
    Copy-Item -LiteralPath "$Sample.sign" -Destination "$copy.sign" -Force
    $r = Invoke-Program $Runner @('exec', $copy, 'exe') -WorkingDirectory $folder
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    $programs = Join-Path $SocketDirectory 'programs\run-'
    Assert-That ($r.Out.StartsWith($programs, [StringComparison]::OrdinalIgnoreCase)) "the program ran from '$($r.Out)'"
  }
  # A program that does not run in place is copied onto the system drive,
  # and the copies of one user's runs share 512 MiB at once. Eight runs at
  # once of the sample padded with zeros to 96 MiB (its signature made by
  # the build, or by the elevated run's copy step with -SigningKey; this
  # run signs nothing), each holding its copy while its program waits: at
  # most five hold one, the others are refused with 429 and the bound's
  # text; once the clients are gone, the bound is given back and a run gets
  # its copy again.
  Test-Step 'exec: the copies that one user holds at once share 512 MiB on the system drive' {
    $folder = Join-Path $Work 'large'
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $large = Join-Path $folder 'tolvane-acceptance-sample.exe'
    $signature = Join-Path $Here $PaddedSignature
    Assert-That (Test-Path -LiteralPath $signature) "$signature is missing; run the elevated phase first"
    New-PaddedSample $large
    Copy-Item -LiteralPath $signature -Destination "$large.sign" -Force
    $runs = @()
    for ($i = 0; $i -lt 8; $i++) {
      $pidFile = Join-Path $folder "run-$i.pid"
      Remove-Item -LiteralPath $pidFile -ErrorAction SilentlyContinue
      $info = New-StartInfo $Runner ((@('exec', $large, 'wait', $pidFile) | ForEach-Object { Format-Argument $_ }) -join ' ') $folder
      $info.RedirectStandardInput = $true
      $info.RedirectStandardOutput = $true
      $runs += [pscustomobject]@{ PidFile = $pidFile; Process = [System.Diagnostics.Process]::Start($info) }
    }
    try {
      $watch = [System.Diagnostics.Stopwatch]::StartNew()
      while ($watch.Elapsed.TotalSeconds -lt 120 -and
             @($runs | Where-Object { -not $_.Process.HasExited -and -not (Test-Path -LiteralPath $_.PidFile) }).Count -gt 0) {
        Start-Sleep -Milliseconds 200
      }
      $holding = @($runs | Where-Object { Test-Path -LiteralPath $_.PidFile })
      $refused = @($runs | Where-Object { $_.Process.HasExited -and -not (Test-Path -LiteralPath $_.PidFile) })
      Assert-That ($holding.Count + $refused.Count -eq 8) "runs neither holding a copy nor refused after 120 s"
      Assert-That ($holding.Count -le 5) "$($holding.Count) runs held a copy of 96 MiB at once"
      Assert-That ($refused.Count -ge 1) 'no run was refused'
      $want = 'remote respond 429: verify executable sign: the program copies held for this user''s runs would ' +
              'pass 512 MiB, the most one user''s runs may hold at once'
      foreach ($run in $refused) {
        $err = $run.Process.StandardError.ReadToEnd().Trim()
        Assert-That ($run.Process.ExitCode -eq 128 -and $err -eq $want) "a refused run: exit code $($run.Process.ExitCode), '$err'"
      }
    } finally {
      foreach ($run in $runs) { if (-not $run.Process.HasExited) { $run.Process.Kill() } }
    }
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    do {
      Start-Sleep -Milliseconds 500
      $r = Invoke-Program $Runner @('exec', $large, 'exit', '0') -WorkingDirectory $folder
    } while ($r.ExitCode -ne 0 -and $watch.Elapsed.TotalSeconds -lt 30)
    Assert-That ($r.ExitCode -eq 0) "after the runs ended: exit code $($r.ExitCode): $($r.Err)"
  }
  Test-PlantedImports
  Test-Step 'exec: a program in Program Files runs in place' {
    Assert-That (Test-Path -LiteralPath $InstalledSample) "$InstalledSample is missing; run the elevated phase first"
    $r = Invoke-Program $Runner @('exec', $InstalledSample, 'exe')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq $InstalledSample) "the program ran from '$($r.Out)'"
  }
  # Started in place by the final path of its open file; the check that the
  # started image is that file opens it by the extended path form, whether
  # or not long paths are enabled on this machine.
  Test-Step 'exec: a program under a path longer than MAX_PATH runs in place' {
    $r = Invoke-Program $Runner @('exec', $LongSample, 'exe')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out.EndsWith($LongSample.Substring(3), [StringComparison]::OrdinalIgnoreCase)) "the program ran from '$($r.Out)'"
  }
  Test-Step 'exec: the program starts with the image-load mitigations' {
    $r = Invoke-Program $Runner @('exec', $Sample, 'imageload')
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Out -eq "prefer-system32=1 no-remote=1 no-low-label=1`n") "the policy was '$($r.Out)'"
  }

  # Standard handles the caller does not have, and pseudo-handles. A GUI
  # application, a detached process or a service has no standard handles
  # (GetStdHandle gives null, or INVALID_HANDLE_VALUE): the sample starts
  # exec detached with its three handles null or INVALID_HANDLE_VALUE and
  # nothing inherited, and the program must get the null device for each.
  # A request naming a pseudo-handle (-2, the current thread's, whose
  # meaning with another process as DuplicateHandle's source the
  # documentation leaves open) is refused with 502 before DuplicateHandle,
  # and -1 (INVALID_HANDLE_VALUE, which is also the caller's own process)
  # gives the null device, never a handle to the caller's process.
  Test-Step 'exec: a caller whose standard handles are null gets the null device in the program' {
    Assert-NullDeviceForCallerWithout 'null'
  }
  Test-Step 'exec: a caller whose standard handles are INVALID_HANDLE_VALUE gets the null device in the program' {
    Assert-NullDeviceForCallerWithout 'invalid'
  }
  Test-Step 'a pseudo-handle as standard input is refused with 502, and -1 runs on the null device' {
    $r = Invoke-Program $Sample @('run-with-stdin', $SocketFile, $Sample, '18446744073709551614')
    $want = 'HTTP/1.1 502 Bad Gateway | duplicate stdin handle: handle value 18446744073709551614 is a ' +
      'pseudo-handle, which is never taken from a caller'
    Assert-That ($r.Out -eq "$want`n") "answer was '$($r.Out)'"
    $r = Invoke-Program $Sample @('run-with-stdin', $SocketFile, $Sample, '18446744073709551615')
    Assert-That ($r.Out -eq "HTTP/1.1 200 OK | `n") "answer was '$($r.Out)'"
  }

  Write-Host '--- normal console: a declined elevation prompt'
  Write-Host 'The next step shows the elevation prompt once: answer No.'
  Test-Step 'install with the elevation prompt declined gives its error' {
    $r = Invoke-Program $Runner @('install')
    Assert-That ($r.ExitCode -eq 128) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ($r.Err.StartsWith('syscall ShellExecuteEx: ')) "error output was '$($r.Err)'"
    Assert-That ((Get-ServiceState) -eq 'RUNNING') "state $(Get-ServiceState)"
  }
  Write-Host '--- normal console: install from a folder the user renames into'
  Write-Host 'The next step shows the elevation prompt once: answer Yes.'
  Test-InstallFromRenamedFolder
  Write-Host '--- normal console: install from a non-ASCII folder, uninstall from the installed copy'
  Write-Host 'Each of the next two steps shows the elevation prompt once: answer Yes.'
  Test-Step 'install from a folder with a non-ASCII name' {
    $folder = Join-Path $Work ('J' + [char]0xFC + 'rgen ' + [char]0x65E5 + [char]0x672C)
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $copy = Join-Path $folder 'tolvane-runas.exe'
    Copy-Item -LiteralPath $Runner -Destination $copy -Force
    $r = Invoke-Program $copy @('install') -WorkingDirectory $folder
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
  }
  # Run from the installed copy with the install folder as the current
  # directory (a console standing in it): the elevated instance starts in
  # the system folder, and the folder this process stands in goes, empty,
  # at the next restart.
  Test-Step 'uninstall from the installed copy, standing in its folder, leaves nothing behind' {
    $directory = Split-Path -Parent $InstalledCopy
    $r = Invoke-Program $InstalledCopy @('uninstall') -WorkingDirectory $directory
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ((Get-ServiceState) -eq 'absent') "state $(Get-ServiceState)"
    if (Test-Path -LiteralPath $directory) {
      $left = @(Get-ChildItem -LiteralPath $directory -Force)
      Assert-That ($left.Count -eq 0) "$directory still holds $($left.Count) entries"
      $pending = (Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager').PendingFileRenameOperations
      Assert-That (@($pending | Where-Object { $_ -like "*$directory" }).Count -gt 0) "$directory is not listed for deletion at restart"
    }
    Assert-That (-not (Test-Path $SourceKey)) "$SourceKey is still there"
  }
  # The folder the last step left for the restart to delete is made again
  # by a reinstall: the restart must not delete the new installation.
  Write-Host 'Each of the next two steps shows the elevation prompt once: answer Yes.'
  Test-Step 'a reinstall before the restart is taken out of the deletions at restart' {
    $directory = Split-Path -Parent $InstalledCopy
    $r = Invoke-Program $Runner @('install') -WorkingDirectory $Work
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That (Wait-ServiceState 'RUNNING') "state $(Get-ServiceState)"
    $pending = (Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager').PendingFileRenameOperations
    $ours = @($pending | Where-Object { $_ -and $_.ToLowerInvariant().Contains($directory.ToLowerInvariant()) })
    Assert-That ($ours.Count -eq 0) "still listed for deletion at restart: $($ours -join ', ')"
  }
  Test-Step 'uninstall after the reinstall removes the folder' {
    $directory = Split-Path -Parent $InstalledCopy
    $r = Invoke-Program $Runner @('uninstall') -WorkingDirectory $Work
    Assert-That ($r.ExitCode -eq 0) "exit code $($r.ExitCode): $($r.Err)"
    Assert-That ((Get-ServiceState) -eq 'absent') "state $(Get-ServiceState)"
    Assert-That (-not (Test-Path -LiteralPath $directory)) "$directory is still there"
  }
  # The socket's folder is free now that the service is gone.
  Test-WhoAnswers
}

if ($CleanUp) {
  if (-not (Test-Administrator)) { throw '-CleanUp needs an elevated console' }
  Remove-RunFiles
  exit 0
}
if (-not (Test-Path -LiteralPath $Runner)) { throw "no tolvane-runas.exe beside this script ($Here)" }
if (-not (Test-Path -LiteralPath $Sample)) { throw "no tolvane-acceptance-sample.exe beside this script ($Here)" }
$ready = Test-RunPreconditions
if (Test-Administrator) {
  # Nothing is made before the preconditions hold.
  if (-not $ready) { Exit-WithSummary }
  $finished = $false
  try {
    Install-Phase
    $finished = $true
  } finally {
    if (-not $finished -or $script:Failed -gt 0) {
      Write-Host 'The elevated run failed: the share, the folders and the signed files it made are removed.'
      Remove-RunFiles
    }
  }
} else {
  # Whatever stops this run, the elevated run's files go with its end.
  try {
    if ($SigningKey -ne '') {
      throw ('-SigningKey belongs to the elevated run, which signs the copies in ' + $Shared + '; this account cannot write there')
    }
    if ($ready) { User-Phase }
  } finally {
    Invoke-ElevatedCleanUp
  }
}
Exit-WithSummary
