namespace mirelo {}
