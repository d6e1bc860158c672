{ A host in Object Pascal, as an integrator's first try: it loads the module package through its C
  face, keeps its visits in memory, signs the doctor in, runs one consultation on the headless
  backends and prints its account of the run (JSON): the posts it made for the module, what its
  visit screen and the visit's diagnosis received, the dialogs shown.

    vornal-pascal-host PACKAGE SETTINGS-FOLDER VN USER PASSWORD CLIENT-ID SECRET-KEY
                       TRANSCRIPTION-KEY DIGEST-KEY COMPUTER-IP

  The citizen-id digest is HMAC-SHA256 under DIGEST-KEY (the reference host's). Exit status 0 when
  the summary was applied and reported saved, 1 when not, 2 when the module could not start. }
program VornalPascalHost;

{$mode delphi}
{$h+}
{$packrecords c}
{$pointermath on}

uses
  SysUtils, Classes, DynLibs, fpjson, jsonparser;

{ --- the C face (cface/VornalTalvoxModule.h) ---------------------------------------------------- }

const
  VORNAL_OK = 0;
  VORNAL_HOST_SERVICES_VERSION = 1;
  VORNAL_PLATFORM_VERSION = 1;
  VORNAL_CP_UTF8 = 65001;
  VORNAL_POST_HEADER = 1;
  VORNAL_VALUE_TEXT = 1;
  VORNAL_FACT_HOSPITAL_NAME = 1;
  VORNAL_FACT_HOSPITAL_CODE = 2;
  VORNAL_BACKEND_HEADLESS = 0;
  VORNAL_SETTINGS_FILES = 0;
  VORNAL_SUMMARY_APPLY = 1;
  Saved = 'บันทึกสำเร็จ!';

type
  PVornalText = ^TVornalText;
  TVornalText = record
    Data: PAnsiChar;
    Length: UInt32;
    CodePage: Int32;
  end;

  PVornalDataSet = ^TVornalDataSet;
  TVornalDataSet = record
    ColumnCount: UInt32;
    Columns: PPAnsiChar;
    RowCount: UInt32;
    Cells: PPAnsiChar;
  end;

  PVornalPost = ^TVornalPost;
  TVornalPost = record
    StructSize: UInt32;
    Kind: Int32;
    Server, Port, Path: PAnsiChar;
    Body, Header: TVornalText;
    ContentType: PAnsiChar;
    UseHttps, Flag2, ConnectTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs: Int32;
  end;

  PVornalValue = ^TVornalValue;
  TVornalValue = record
    Kind: Int32;
    Text: PAnsiChar;
    Integer: Int64;
  end;

  TVornalHostServices = record
    StructSize, Version: UInt32;
    Context: Pointer;
    GetVornalVariable: function(Context: Pointer; Name: PAnsiChar; Value: PVornalText): Int32; cdecl;
    GetUserVariable: function(Context: Pointer; Key: PAnsiChar; Value: PVornalText): Int32; cdecl;
    SetUserVariable: function(Context: Pointer; Key, Value: PAnsiChar): Int32; cdecl;
    GetDataSet: function(Context: Pointer; Sql: PAnsiChar; Rows: PVornalDataSet): Int32; cdecl;
    DoCheckAndShowProviderIDLogin: function(Context: Pointer; SignedIn: PInt32): Int32; cdecl;
    DoAddDiagText: function(Context: Pointer; VN, Text: PAnsiChar): Int32; cdecl;
    ShowMessage: function(Context: Pointer; Text: PAnsiChar): Int32; cdecl;
    GetWorkplace: function(Context: Pointer; Fact: Int32; Value: PVornalText): Int32; cdecl;
    ExecuteFunction: function(Context: Pointer; QualifiedClassName, MethodName: PAnsiChar; ArgumentCount: UInt32;
      Arguments: PVornalValue): Int32; cdecl;
    Post: function(Context: Pointer; Post: PVornalPost; Answer: PVornalText): Int32; cdecl;
    EncryptCIDMD5CRCPHR: function(Context: Pointer; Cid, Digest: PVornalText): Int32; cdecl;
    ScreenCount: function(Context: Pointer; Count: PInt32): Int32; cdecl;
    ScreenVN: function(Context: Pointer; Index: Int32; VN: PVornalText): Int32; cdecl;
    ScreenCall: function(Context: Pointer; Index: Int32; MethodName, Text: PAnsiChar): Int32; cdecl;
    ScreenDelete: function(Context: Pointer; Index: Int32): Int32; cdecl;
    GetAccessToken: function(Context: Pointer; Token: PVornalText): Int32; cdecl;
    Log: function(Context: Pointer; Level: Int32; Text: PAnsiChar): Int32; cdecl;
  end;

  TVornalPlatform = record
    StructSize, Version: UInt32;
    Backend, Settings: Int32;
    SettingsFolder: PAnsiChar;
    SettingsContext: Pointer;
    GetSetting: function(Context: Pointer; Key: PAnsiChar; Value: PVornalText): Int32; cdecl;
  end;

var
  VornalHostStart: function(constref Host: TVornalHostServices; constref Platform: TVornalPlatform): Int32; cdecl;
  VornalHostStop: function: Int32; cdecl;
  VornalShowRecordingWindow: function(VN: PAnsiChar): Int32; cdecl;
  VornalHeadlessRunFor: function(Milliseconds: Int32): Int32; cdecl;
  VornalHeadlessAnalyse: function: Int32; cdecl;
  VornalHeadlessSetSummaryAction: function(Action: Int32): Int32; cdecl;
  VornalHeadlessSummaryWindowCount: function: Int32; cdecl;
  VornalHeadlessDialogCount: function: Int32; cdecl;
  VornalHeadlessDialogText: function(Index: Int32): PAnsiChar; cdecl;
  VornalHeadlessNowMs: function: Int64; cdecl;
  VornalHttpPost: function(Post: PVornalPost; Answer: PVornalText): Int32; cdecl;
  GetPackageLastError: function: PAnsiChar; cdecl;

{ The citizen-id digest, from the system's libcrypto. }
function EVP_sha256: Pointer; cdecl; external 'crypto';
function HMAC(Md: Pointer; Key: Pointer; KeyLen: Int32; Data: Pointer; DataLen: SizeUInt; Digest: PByte;
  DigestLen: PCardinal): PByte; cdecl; external 'crypto';

{ --- the host ----------------------------------------------------------------------------------- }

type
  TVisit = record
    VN, OQueue, PtName, Cid: string;
  end;

  THost = class
  public
    VN, User, Password, ClientId, SecretKey, TranscriptionKey, DigestKey, ComputerIP: string;
    Token: string;
    Answer: RawByteString;        { what the last callback handed back; valid until the next }
    Cells: array of PAnsiChar;    { the last query's row }
    Columns: array[0..2] of PAnsiChar;
    Visits: array of TVisit;
    UserVariables: TStringList;
    Requests, Dialogs, Messages, Screens, Diagnosis: TJSONArray;
    CCTexts, HPITexts: TJSONArray;
    DiagTexts: TStringList;       { by visit }
    ScreenOpen: Boolean;
    LogLines: TStringList;
    constructor Create;
    destructor Destroy; override;
    function Give(const S: RawByteString): TVornalText;
  end;

constructor THost.Create;
  procedure Visit(const AVN, AQueue, AName, ACid: string);
  begin
    SetLength(Visits, Length(Visits) + 1);
    Visits[High(Visits)].VN := AVN;
    Visits[High(Visits)].OQueue := AQueue;
    Visits[High(Visits)].PtName := AName;
    Visits[High(Visits)].Cid := ACid;
  end;
begin
  UserVariables := TStringList.Create;
  DiagTexts := TStringList.Create;
  LogLines := TStringList.Create;
  Requests := TJSONArray.Create;
  Dialogs := TJSONArray.Create;
  Messages := TJSONArray.Create;
  CCTexts := TJSONArray.Create;
  HPITexts := TJSONArray.Create;
  { The clinic's visits of today, as the reference host's sample database has them. }
  Visit('681218080001', '1', 'นายสมชาย ใจดี', '1103700012345');
  Visit('681218080002', '2', 'นางสมศรี มีสุข', '3100500123456');
  Visit('681218080003', '3', 'น.ส.กมลวรรณ ศรีสวัสดิ์', '1209900234567');
  Columns[0] := 'oqueue';
  Columns[1] := 'ptname';
  Columns[2] := 'cid';
  ScreenOpen := True;
end;

destructor THost.Destroy;
begin
  UserVariables.Free;
  DiagTexts.Free;
  LogLines.Free;
  Requests.Free;
  Dialogs.Free;
  Messages.Free;
  CCTexts.Free;
  HPITexts.Free;
  inherited;
end;

function THost.Give(const S: RawByteString): TVornalText;
begin
  Answer := S;
  Result.Data := PAnsiChar(Answer);
  Result.Length := System.Length(Answer);
  Result.CodePage := VORNAL_CP_UTF8;
end;

{ The module's text is UTF-8, as is this program's (DefaultSystemCodePage below): no conversion. }
function Bytes(const T: TVornalText): string;
begin
  SetLength(Result, T.Length);
  if T.Length > 0 then Move(T.Data^, Result[1], T.Length);
end;

function HostOf(Context: Pointer): THost; inline;
begin
  Result := THost(Context);
end;

function GetVornalVariable(Context: Pointer; Name: PAnsiChar; Value: PVornalText): Int32; cdecl;
begin
  if Name = 'CRV_TLX_APIKEY' then Value^ := HostOf(Context).Give(HostOf(Context).TranscriptionKey)
  else Value^ := HostOf(Context).Give('');
  Result := 0;
end;

function GetUserVariable(Context: Pointer; Key: PAnsiChar; Value: PVornalText): Int32; cdecl;
begin
  Value^ := HostOf(Context).Give(HostOf(Context).UserVariables.Values[Key]);
  Result := 0;
end;

function SetUserVariable(Context: Pointer; Key, Value: PAnsiChar): Int32; cdecl;
begin
  HostOf(Context).UserVariables.Values[Key] := Value;
  Result := 0;
end;

function GetDataSet(Context: Pointer; Sql: PAnsiChar; Rows: PVornalDataSet): Int32; cdecl;
var
  H: THost;
  I: Integer;
begin
  H := HostOf(Context);
  Rows^.ColumnCount := 3;
  Rows^.Columns := @H.Columns[0];
  Rows^.RowCount := 0;
  SetLength(H.Cells, 3);
  Rows^.Cells := @H.Cells[0];
  { The module asks for one visit by its number, quoted. }
  for I := 0 to High(H.Visits) do
    if Pos('''' + H.Visits[I].VN + '''', string(Sql)) > 0 then
    begin
      H.Cells[0] := PAnsiChar(H.Visits[I].OQueue);
      H.Cells[1] := PAnsiChar(H.Visits[I].PtName);
      H.Cells[2] := PAnsiChar(H.Visits[I].Cid);
      Rows^.RowCount := 1;
      Break;
    end;
  Result := 0;
end;

function SignIn(Context: Pointer; SignedIn: PInt32): Int32; cdecl;
var
  H: THost;
  Post: TVornalPost;
  Answer: TVornalText;
  Body, Header: RawByteString;
  Request: TJSONObject;
  Doc: TJSONData;
begin
  H := HostOf(Context);
  SignedIn^ := 0;
  Request := TJSONObject.Create(['username', H.User, 'password', H.Password]);
  Body := Request.AsJSON;
  Request.Free;
  Header := 'client-id: ' + H.ClientId + #10'secret-key: ' + H.SecretKey;
  FillChar(Post, SizeOf(Post), 0);
  Post.StructSize := SizeOf(Post);
  Post.Kind := VORNAL_POST_HEADER;
  Post.Server := 'provider.vornal.test';
  Post.Port := '443';
  Post.Path := '/api/v1/services/signin';
  Post.Body.Data := PAnsiChar(Body);
  Post.Body.Length := Length(Body);
  Post.Header.Data := PAnsiChar(Header);
  Post.Header.Length := Length(Header);
  Post.ContentType := 'application/json';
  Post.UseHttps := 1;
  Post.ConnectTimeoutMs := 10000;
  Post.SendTimeoutMs := 10000;
  Post.ReceiveTimeoutMs := 10000;
  if VornalHttpPost(@Post, @Answer) = VORNAL_OK then
  try
    Doc := GetJSON(Bytes(Answer));
    try
      if Doc is TJSONObject then H.Token := TJSONObject(Doc).Get('access_token', '');
    finally
      Doc.Free;
    end;
  except
    H.Token := '';  { not JSON: not signed in }
  end;
  if H.Token <> '' then SignedIn^ := 1;
  Result := 0;
end;

function DoAddDiagText(Context: Pointer; VN, Text: PAnsiChar): Int32; cdecl;
var
  H: THost;
begin
  H := HostOf(Context);
  H.DiagTexts.Values[VN] := H.DiagTexts.Values[VN] + string(Text);
  Result := 0;
end;

function ShowMessage(Context: Pointer; Text: PAnsiChar): Int32; cdecl;
begin
  HostOf(Context).Messages.Add(string(Text));
  Result := 0;
end;

function GetWorkplace(Context: Pointer; Fact: Int32; Value: PVornalText): Int32; cdecl;
begin
  case Fact of
    VORNAL_FACT_HOSPITAL_NAME: Value^ := HostOf(Context).Give('โรงพยาบาลวรนาลทดสอบ');
    VORNAL_FACT_HOSPITAL_CODE: Value^ := HostOf(Context).Give('10999');
  else
    Value^ := HostOf(Context).Give(HostOf(Context).ComputerIP);
  end;
  Result := 0;
end;

{ The main form's self-hiding alert: kept among the messages. }
function ExecuteFunction(Context: Pointer; QualifiedClassName, MethodName: PAnsiChar; ArgumentCount: UInt32;
  Arguments: PVornalValue): Int32; cdecl;
var
  I: Integer;
begin
  Result := 1;
  if (QualifiedClassName <> 'MainFormUnit.TMainForm') or (MethodName <> 'ShowAutoHideAlertWindow') then Exit;
  for I := 0 to Integer(ArgumentCount) - 1 do
    if Arguments[I].Kind = VORNAL_VALUE_TEXT then HostOf(Context).Messages.Add(string(Arguments[I].Text));
  Result := 0;
end;

function Post(Context: Pointer; Post: PVornalPost; Answer: PVornalText): Int32; cdecl;
var
  Sent: TVornalText;
begin
  HostOf(Context).Requests.Add(TJSONObject.Create(['path', string(Post^.Path), 'body', string(Bytes(Post^.Body))]));
  Result := VornalHttpPost(Post, @Sent);
  if Result = VORNAL_OK then Answer^ := HostOf(Context).Give(Bytes(Sent));
end;

function EncryptCID(Context: Pointer; Cid, Digest: PVornalText): Int32; cdecl;
var
  H: THost;
  Md: array[0..63] of Byte;
  MdLen: Cardinal;
  Hex: string;
  I: Integer;
begin
  H := HostOf(Context);
  Result := 1;
  MdLen := 0;
  if HMAC(EVP_sha256(), PAnsiChar(H.DigestKey), Length(H.DigestKey), Cid^.Data, Cid^.Length, @Md[0], @MdLen) = nil
  then Exit;
  Hex := '';
  for I := 0 to Integer(MdLen) - 1 do Hex := Hex + LowerCase(IntToHex(Md[I], 2));
  Digest^ := H.Give(Hex);
  Result := 0;
end;

function ScreenCount(Context: Pointer; Count: PInt32): Int32; cdecl;
begin
  Count^ := Ord(HostOf(Context).ScreenOpen);
  Result := 0;
end;

function ScreenVN(Context: Pointer; Index: Int32; VN: PVornalText): Int32; cdecl;
begin
  Result := 1;
  if (Index <> 0) or not HostOf(Context).ScreenOpen then Exit;
  VN^ := HostOf(Context).Give(HostOf(Context).VN);
  Result := 0;
end;

function ScreenCall(Context: Pointer; Index: Int32; MethodName, Text: PAnsiChar): Int32; cdecl;
begin
  Result := 1;
  if (Index <> 0) or not HostOf(Context).ScreenOpen then Exit;
  if MethodName = 'AddCCText' then HostOf(Context).CCTexts.Add(string(Text))
  else if MethodName = 'AddHPIText' then HostOf(Context).HPITexts.Add(string(Text))
  else Exit;
  Result := 0;
end;

function ScreenDelete(Context: Pointer; Index: Int32): Int32; cdecl;
begin
  if Index = 0 then HostOf(Context).ScreenOpen := False;
  Result := 0;
end;

function GetAccessToken(Context: Pointer; Token: PVornalText): Int32; cdecl;
begin
  Token^ := HostOf(Context).Give(HostOf(Context).Token);
  Result := 0;
end;

function Log(Context: Pointer; Level: Int32; Text: PAnsiChar): Int32; cdecl;
begin
  HostOf(Context).LogLines.Add(IntToStr(Level) + ' ' + string(Text));
  Result := 0;
end;

{ --- the run ------------------------------------------------------------------------------------ }

function Load(const Library_: string): Boolean;
var
  Lib: TLibHandle;
  function Find(const Name: string): Pointer;
  begin
    Result := GetProcedureAddress(Lib, Name);
    if Result = nil then raise Exception.Create('the package has no function ' + Name);
  end;
begin
  Lib := LoadLibrary(Library_);
  Result := Lib <> NilHandle;
  if not Result then Exit;
  @VornalHostStart := Find('VornalHostStart');
  @VornalHostStop := Find('VornalHostStop');
  @VornalShowRecordingWindow := Find('VornalShowRecordingWindow');
  @VornalHeadlessRunFor := Find('VornalHeadlessRunFor');
  @VornalHeadlessAnalyse := Find('VornalHeadlessAnalyse');
  @VornalHeadlessSetSummaryAction := Find('VornalHeadlessSetSummaryAction');
  @VornalHeadlessSummaryWindowCount := Find('VornalHeadlessSummaryWindowCount');
  @VornalHeadlessDialogCount := Find('VornalHeadlessDialogCount');
  @VornalHeadlessDialogText := Find('VornalHeadlessDialogText');
  @VornalHeadlessNowMs := Find('VornalHeadlessNowMs');
  @VornalHttpPost := Find('VornalHttpPost');
  @GetPackageLastError := Find('GetPackageLastError');
end;

function Failed(const Step: string; Code: Int32): Boolean;
begin
  Result := Code <> VORNAL_OK;
  if Result then WriteLn(StdErr, Step, ' failed (', Code, '): ', GetPackageLastError());
end;

var
  H: THost;
  Services: TVornalHostServices;
  Platform: TVornalPlatform;
  Account, Screen, Diag: TJSONObject;
  I: Integer;
  Applied: Boolean;
begin
  DefaultSystemCodePage := CP_UTF8;
  if ParamCount <> 10 then
  begin
    WriteLn(StdErr, 'usage: vornal-pascal-host PACKAGE SETTINGS-FOLDER VN USER PASSWORD CLIENT-ID SECRET-KEY ',
      'TRANSCRIPTION-KEY DIGEST-KEY COMPUTER-IP');
    Halt(2);
  end;
  if not Load(ParamStr(1)) then
  begin
    WriteLn(StdErr, 'the package ', ParamStr(1), ' cannot be loaded');
    Halt(2);
  end;
  H := THost.Create;
  H.VN := ParamStr(3);
  H.User := ParamStr(4);
  H.Password := ParamStr(5);
  H.ClientId := ParamStr(6);
  H.SecretKey := ParamStr(7);
  H.TranscriptionKey := ParamStr(8);
  H.DigestKey := ParamStr(9);
  H.ComputerIP := ParamStr(10);

  FillChar(Services, SizeOf(Services), 0);
  Services.StructSize := SizeOf(Services);
  Services.Version := VORNAL_HOST_SERVICES_VERSION;
  Services.Context := H;
  Services.GetVornalVariable := GetVornalVariable;
  Services.GetUserVariable := GetUserVariable;
  Services.SetUserVariable := SetUserVariable;
  Services.GetDataSet := GetDataSet;
  Services.DoCheckAndShowProviderIDLogin := SignIn;
  Services.DoAddDiagText := DoAddDiagText;
  Services.ShowMessage := ShowMessage;
  Services.GetWorkplace := GetWorkplace;
  Services.ExecuteFunction := ExecuteFunction;
  Services.Post := Post;
  Services.EncryptCIDMD5CRCPHR := EncryptCID;
  Services.ScreenCount := ScreenCount;
  Services.ScreenVN := ScreenVN;
  Services.ScreenCall := ScreenCall;
  Services.ScreenDelete := ScreenDelete;
  Services.GetAccessToken := GetAccessToken;
  Services.Log := Log;

  FillChar(Platform, SizeOf(Platform), 0);
  Platform.StructSize := SizeOf(Platform);
  Platform.Version := VORNAL_PLATFORM_VERSION;
  Platform.Backend := VORNAL_BACKEND_HEADLESS;
  Platform.Settings := VORNAL_SETTINGS_FILES;
  Platform.SettingsFolder := PAnsiChar(AnsiString(ParamStr(2)));

  if Failed('VornalHostStart', VornalHostStart(Services, Platform)) then Halt(2);
  if not (Failed('VornalHeadlessSetSummaryAction', VornalHeadlessSetSummaryAction(VORNAL_SUMMARY_APPLY)) or
    Failed('VornalShowRecordingWindow', VornalShowRecordingWindow(PAnsiChar(AnsiString(H.VN)))) or
    Failed('VornalHeadlessRunFor', VornalHeadlessRunFor(8500)) or
    Failed('VornalHeadlessAnalyse', VornalHeadlessAnalyse())) then
  begin
    { The module polls the transcription service until the summary is made (virtual time). }
    while (VornalHeadlessSummaryWindowCount() = 0) and (VornalHeadlessNowMs() < 120000) do VornalHeadlessRunFor(100);
    VornalHeadlessRunFor(1000);
  end;

  Applied := False;
  for I := 0 to VornalHeadlessDialogCount() - 1 do
  begin
    H.Dialogs.Add(string(VornalHeadlessDialogText(I)));
    if string(VornalHeadlessDialogText(I)) = Saved then Applied := True;
  end;
  Account := TJSONObject.Create;
  Account.Add('program', 'vornal-pascal-host');
  Account.Add('requests', H.Requests);
  Screen := TJSONObject.Create(['vn', H.VN]);
  Screen.Add('cc', H.CCTexts);
  Screen.Add('hpi', H.HPITexts);
  Account.Add('screens', TJSONArray.Create([Screen]));
  Diag := TJSONObject.Create(['vn', H.VN, 'diag_text', H.DiagTexts.Values[H.VN]]);
  Account.Add('diagnosis', TJSONArray.Create([Diag]));
  Account.Add('dialogs', H.Dialogs);
  Account.Add('messages', H.Messages);
  Account.Add('summary_windows', VornalHeadlessSummaryWindowCount());
  WriteLn(Account.AsJSON);
  for I := 0 to H.LogLines.Count - 1 do WriteLn(StdErr, H.LogLines[I]);
  Failed('VornalHostStop', VornalHostStop());
  Applied := Applied and (H.CCTexts.Count > 0) and (H.DiagTexts.Values[H.VN] <> '');
  { The account owns the lists now. }
  H.Requests := nil; H.CCTexts := nil; H.HPITexts := nil; H.Dialogs := nil; H.Messages := nil;
  Account.Free;
  H.Free;
  if Applied then Halt(0) else Halt(1);
end.
