const state = document.getElementById("state");
if (window.__RUSKEL__) {
  window.__RUSKEL__.invoke("get_snapshot", {}).then(
    (snapshot) => { state.textContent = "Saving to " + snapshot.folderLabel; },
    (error) => { state.textContent = String(error); },
  );
}
