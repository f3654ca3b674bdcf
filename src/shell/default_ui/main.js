// The stand-in page: shows that the bridge answers by asking for the install kind.
window.__HALVARAN__.invoke("update_install_kind").then(
  (kind) => { document.getElementById("version").textContent = "Install kind: " + JSON.stringify(kind); },
  () => {});
